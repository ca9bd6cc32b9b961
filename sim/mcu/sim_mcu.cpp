// sim_mcu: the simulated motor MCU on a pseudo-terminal (README.md). One thread: the link,
// the control socket, the periodic reports and the journal are served from one poll loop.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec.h"
#include "common_mcu.h"
#include "control_socket.h"
#include "journal.h"
#include "mcu_model.h"
#include "rule_breaks.h"
#include "uart_api.h"

namespace sim_mcu {
namespace {

// Cap on bytes waiting to be written to the link. Past it, send_due throws the whole backlog away.
constexpr size_t OUTPUT_CAP = 1u << 20;
// Upper bound on one poll wait, so the loop wakes at least this often even when nothing is due.
constexpr int LOOP_MAX_WAIT_MS = 100;
constexpr int READ_CHUNK = 4096;
constexpr uint32_t GARBAGE_SEED = 20240611u;
// A request equal to the last one executed, byte for byte, within this time is the AP's
// retransmission (PROTOCOL.md, the replay window).
constexpr uint64_t RETRY_WINDOW_MS = 2000;
// A package of the MCU's own that asks for an answer goes out again after this long without
// one, this often in all.
constexpr uint64_t MCU_RESEND_MS = 100;
// Counts the first send. With MCU_RESEND_MS at 100, a package that is never answered goes out at
// 0, 100, 200 and 300 ms and is dropped at 400 ms.
constexpr int MCU_SEND_TRIES = 4;
// Also the seed a "loss" command falls back to without one, so equal settings lose the same
// packages.
constexpr uint32_t LOSS_SEED = 1;
// How long the MCU takes to restart between application and loader.
constexpr uint64_t UPGRADE_REBOOT_MS = 300;
// What a reset announces: a software reset's boot reason.
constexpr uint8_t RESET_BOOT_REASON = SYS_MODE_RESET_SOFT_ONLY;
// How long a button is held by default for a short and a long press, and how long it stays up
// before the next press may start.
constexpr unsigned long KEY_SHORT_GAP_MS = 100;
constexpr unsigned long KEY_LONG_GAP_MS = 1500;
constexpr uint64_t KEY_RELEASE_MS = 50;

// A period of 0 switches the report off: periodic and next_wait_ms both skip it.
struct Rate {
    uint64_t period_ms;
    uint64_t last_ms;
};

// One entry of tx_, held under its due time until send_due takes it.
struct Queued {
    std::vector<uint8_t> bytes;
    bool raw;         // already on-the-wire bytes (garbage), else an item list to frame
    bool ask = false; // asks for an answer and is repeated until it comes
};

// A package of the MCU's own waiting for the AP's answer: every index it went out with.
struct Pending {
    std::vector<uint8_t> items;
    // Each resend takes a fresh index from send_package and appends it here. An answer to any of
    // these indices clears the entry in acknowledged().
    std::vector<uint8_t> indices;
    // Sends so far, the first one included. resend_due compares it against MCU_SEND_TRIES.
    int sends = 0;
    uint64_t next_ms = 0;
};

// Splits on single spaces, and a run of spaces yields no empty words: "drop  rx 3" gives drop, rx,
// 3.
std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) {
            end = line.size();
        }
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10" gives 16, while "10ms" fails on
// its trailing text. The empty check is needed because strtoul would stop at the terminator and
// the test below would pass the empty string as 0.
bool parse_count(const std::string &text, unsigned long *out) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    *out = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0';
}

// Each pair is parsed on its own and appended to out, which is not cleared first. A failure leaves
// the pairs before it in out, so a caller must discard out on false.
bool parse_hex(const std::string &text, std::vector<uint8_t> *out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        std::string pair = text.substr(i, 2);
        unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0') {
            return false;
        }
        out->push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// Owns the simulated MCU's side of everything: the pty master, the control socket, the model, the
// timed send queue and the link's replay memory. Every method runs on the loop thread inside
// run(), or before it from the state file.
class Server {
  public:
    Server(int master, int listen_fd, sim_common::Journal *journal, int signal_fd)
        : master_(master), journal_(journal), signal_(signal_fd), start_ms_(GetCurTimeMs()),
          model_(start_ms_),
          control_(listen_fd, [this](const std::string &line) { return control(line); }),
          garbage_rng_(GARBAGE_SEED), loss_rng_(LOSS_SEED) {
        // Each rate starts counting at start, so these three reports first fire one period after
        // start-up, not in the first loop pass.
        rates_[RPT_BATTERY_INFO_ID] = {1000, start_ms_};
        rates_[COMM_TS_ID] = {1000, start_ms_};
        rates_[RPT_GYRO_ODO_ID] = {100, start_ms_};
    }

    // Runs a control line as if it came from the socket; the reply is returned.
    std::string control(const std::string &line);
    void run();

  private:
    void queue(const std::vector<uint8_t> &items, uint64_t extra_delay = 0, bool ask = false);
    void queue_outbox(const Outbox &out);
    void queue_answer(const std::vector<uint8_t> &items);
    bool lost(double percent);
    void acknowledged(uint8_t index);
    void resend_due(uint64_t now);
    bool retransmission(const uint8_t *pkg, int n, uint64_t now) const;
    void reset(uint64_t reboot_ms, bool keep_output = false);
    void restart_after_answer();
    void booted();
    std::string press(const std::vector<std::string> &words);
    void send_due(uint64_t now);
    uint8_t send_package(const std::vector<uint8_t> &items, bool ask = false);
    void periodic(uint64_t now);
    void read_link();
    void on_package(const uint8_t *pkg, int n);
    void journal(uint8_t id, const uint8_t *payload, int len);
    void flush_output();
    int next_wait_ms(uint64_t now) const;

    int master_;
    sim_common::Journal *journal_;
    int signal_;
    uint64_t start_ms_;
    McuModel model_;
    mcu_codec::Decoder decoder_;
    RuleBreaks breaks_;
    CrcBlindFrames crc_blind_;

    // Ordered by due time. Entries with equal keys keep their insertion order, so packages queued
    // together leave in the order they were queued.
    std::multimap<uint64_t, Queued> tx_;
    // Bytes already framed and waiting for write(). POLLOUT on the link is requested only while
    // this is non-empty.
    std::vector<uint8_t> output_;
    std::map<uint8_t, Rate> rates_;
    sim_common::ControlServer control_;
    std::mt19937 garbage_rng_;
    // Random loss on the line, in percent of the packages in each direction.
    std::mt19937 loss_rng_;
    double loss_rx_pct_ = 0;
    double loss_tx_pct_ = 0;
    // Link revision played: 2 keeps sessions, reply tags and replays; 1 is the earlier link,
    // which knows none of them.
    int revision_ = 2;

    // Index of the last package sent. reset sets it back to 0.
    uint8_t tx_index_ = 0;
    // While set, send_due still takes entries off tx_, but nothing reaches output_, so those
    // packages are gone rather than held.
    bool silent_ = false;
    // Forces the request flag on every outgoing package. Only packages queued with ask also enter
    // pending_ and get resent.
    bool request_answers_ = false;
    bool journal_index_ = false;
    // How many more packages of each kind to drop once their drop_*_after_ count has run out.
    unsigned long drop_rx_ = 0;
    unsigned long drop_tx_ = 0;
    unsigned long drop_answer_ = 0;
    unsigned long drop_late_ = 0;
    // Packages of each kind let through before the drop starts.
    unsigned long drop_rx_after_ = 0;
    unsigned long drop_tx_after_ = 0;
    unsigned long drop_answer_after_ = 0;
    // Extra indices to pass over, spent all at once by the next package that is sent.
    unsigned long skip_ = 0;
    // delay_ms_ is added to everything queued. answer_delay_ms_ further delays only texts and
    // reply tags.
    uint64_t delay_ms_ = 0;
    uint64_t answer_delay_ms_ = 0;
    // When the buttons are free again: presses follow one another as an operator's do.
    uint64_t keys_free_ms_ = 0;

    // The link's memory, lost in a reset: the session, the last request executed, when, and
    // the whole answer it got, replayed for a retransmission.
    uint32_t session_ = 0;
    std::vector<uint8_t> last_request_;
    std::vector<uint8_t> last_answer_;
    uint64_t last_request_ms_ = 0;
    std::vector<Pending> pending_;
    // While rebooting the MCU neither receives nor sends; then it announces its boot.
    bool rebooting_ = false;
    uint64_t reboot_end_ms_ = 0;

    // Counters read by "journal?" and "stats?". reset leaves them alone.
    unsigned long journal_lines_ = 0;
    unsigned long rx_packages_ = 0;
    unsigned long retransmissions_ = 0;
    unsigned long tx_packages_ = 0;
    unsigned long resends_ = 0;
    unsigned long lost_rx_ = 0;
    unsigned long lost_tx_ = 0;
};

// Splits the list into packages of at most PKG_ITEMS_MAX item bytes, cutting only between items.
// An empty list still queues one empty package. All pieces share one due time, so tx_ sends them
// back to back in order.
void Server::queue(const std::vector<uint8_t> &items, uint64_t extra_delay, bool ask) {
    uint64_t due = GetCurTimeMs() + delay_ms_ + extra_delay;
    // Cut long lists at item boundaries so each package stays within the frame limit.
    size_t start = 0;
    while (start < items.size() || (start == 0 && items.empty())) {
        size_t end = start;
        while (end < items.size()) {
            size_t left = items.size() - end;
            // An item is its id byte, its length byte and that many payload bytes: for 05 02 aa
            // bb, item_len is 4. A truncated tail counts as whatever bytes remain.
            size_t item_len = left >= 2 ? 2u + items[end + 1] : left;
            item_len = item_len < left ? item_len : left;
            if (end + item_len - start > static_cast<size_t>(mcu_codec::PKG_ITEMS_MAX)) {
                break;
            }
            end += item_len;
        }
        // A single item longer than the limit cannot start a chunk, so the loop stops there and
        // neither that item nor those after it are queued.
        if (end == start && !items.empty()) {
            break;
        }
        tx_.emplace(due, Queued{std::vector<uint8_t>(items.begin() + static_cast<long>(start),
                                                     items.begin() + static_cast<long>(end)),
                                false, ask});
        if (items.empty()) {
            break;
        }
        start = end;
    }
}

void Server::queue_outbox(const Outbox &out) {
    // Without an answer delay, the outbox goes out as one list.
    if (answer_delay_ms_ == 0) {
        if (!out.items.empty()) {
            queue(out.items);
        }
        return;
    }
    // Answers to AT texts come later, as from a test that takes its time.
    std::vector<uint8_t> now_items;
    std::vector<uint8_t> late_items;
    const uint8_t *cursor = out.items.data();
    int remaining = static_cast<int>(out.items.size());
    const uint8_t *payload = nullptr;
    int len = 0;
    int id;
    // payload - 2 reaches back to the item's id and length bytes, so each item is copied whole
    // into its group.
    while ((id = mcu_codec::next_item(&cursor, &remaining, &payload, &len)) > 0) {
        bool late = id == SPECIAL_FACTORY_ID || id == COMM_REPLY_TAG_ID;
        std::vector<uint8_t> &to = late ? late_items : now_items;
        to.insert(to.end(), payload - 2, payload + len);
    }
    if (!now_items.empty()) {
        queue(now_items);
    }
    // Late items keep their order and go as their own package, answer_delay_ms_ after the
    // immediate ones.
    if (!late_items.empty()) {
        if (revision_ >= MCU_LINK_REV_SESSIONS) {
            // A late text asks for an answer and carries the session, like any answer.
            Outbox late;
            late.add(COMM_SESSION_ID, Session_st{session_});
            late_items.insert(late_items.begin(), late.items.begin(), late.items.end());
        }
        if (drop_late_ > 0) {
            // Its first transmission is lost on the line; the repetitions still go.
            --drop_late_;
            if (revision_ >= MCU_LINK_REV_SESSIONS) {
                // The entry counts as sent once and holds no index, so resend_due first sends it
                // at answer_delay_ms_ + MCU_RESEND_MS. The earlier link keeps no pending list, so
                // there the text never arrives.
                pending_.push_back(
                    {late_items, {}, 1, GetCurTimeMs() + answer_delay_ms_ + MCU_RESEND_MS});
            }
            return;
        }
        queue(late_items, answer_delay_ms_, revision_ >= MCU_LINK_REV_SESSIONS);
    }
}

// What answers a request: the acknowledgement with what the request caused, kept whole for a
// replay. A late text leaves it and goes on its own.
void Server::queue_answer(const std::vector<uint8_t> &items) {
    // The first drop_answer_after_ answers pass, then drop_answer_ are dropped. With "drop answer
    // 2 1", answer one passes, answers two and three vanish, and answer four passes again.
    if (drop_answer_ > 0 && drop_answer_after_ == 0) {
        --drop_answer_;
        return;
    }
    if (drop_answer_ > 0) {
        --drop_answer_after_;
    }
    Outbox out;
    out.items = items;
    queue_outbox(out);
}

// Draws only for a positive rate, so a rate of 0 leaves the seeded sequence where it was.
bool Server::lost(double percent) {
    if (percent <= 0) {
        return false;
    }
    return std::uniform_real_distribution<double>(0.0, 100.0)(loss_rng_) < percent;
}

// Only the first entry holding this index is removed. An index with no match, including an answer
// to a package that never asked, changes nothing.
void Server::acknowledged(uint8_t index) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (std::find(it->indices.begin(), it->indices.end(), index) != it->indices.end()) {
            pending_.erase(it);
            return;
        }
    }
}

// Entries are visited in place. An entry whose tries are spent is erased when it is next due, not
// right after its last send.
void Server::resend_due(uint64_t now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->next_ms > now) {
            ++it;
            continue;
        }
        if (it->sends >= MCU_SEND_TRIES) {
            it = pending_.erase(it);
            continue;
        }
        ++resends_;
        ++it->sends;
        it->next_ms = now + MCU_RESEND_MS;
        it->indices.push_back(send_package(it->items, true));
        ++it;
    }
}

// The index is spent even when the package is dropped, lost or fails to encode, so the AP sees a
// gap. Only silence or a reboot returns 0 without advancing the index. "skip 3" makes the next
// package advance the index four times through next_index.
uint8_t Server::send_package(const std::vector<uint8_t> &items, bool ask) {
    if (silent_ || rebooting_) {
        return 0;
    }
    for (; skip_ > 0; --skip_) {
        tx_index_ = mcu_codec::next_index(tx_index_);
    }
    tx_index_ = mcu_codec::next_index(tx_index_);
    if (drop_tx_ > 0 && drop_tx_after_ == 0) {
        --drop_tx_;
        return tx_index_;
    }
    if (drop_tx_ > 0) {
        --drop_tx_after_;
    }
    if (lost(loss_tx_pct_)) {
        ++lost_tx_;
        return tx_index_;
    }
    uint8_t frame[mcu_codec::framed_max(mcu_codec::PKG_ITEMS_MAX)];
    // The request flag byte is 1 for packages that ask for an answer, or for every package while
    // "request 1" is in force.
    int n = mcu_codec::encode_frame(ask || request_answers_ ? 1 : 0, tx_index_, items.data(),
                                    static_cast<int>(items.size()), frame, sizeof(frame));
    if (n > 0) {
        output_.insert(output_.end(), frame, frame + n);
        ++tx_packages_;
    }
    return tx_index_;
}

void Server::send_due(uint64_t now) {
    while (!tx_.empty() && tx_.begin()->first <= now) {
        // The entry is moved out before erase, because erase destroys the map's element.
        Queued entry = std::move(tx_.begin()->second);
        tx_.erase(tx_.begin());
        if (entry.raw) {
            if (!silent_ && !rebooting_) {
                output_.insert(output_.end(), entry.bytes.begin(), entry.bytes.end());
            }
        } else if (entry.ask) {
            uint8_t index = send_package(entry.bytes, true);
            // Pending tracking starts here with one send, even if send_package returned 0 while
            // silent or rebooting. resend_due keeps trying the entry after that.
            pending_.push_back({entry.bytes, {index}, 1, now + MCU_RESEND_MS});
        } else {
            send_package(entry.bytes);
        }
    }
    // Resends run after the due queue has been emptied, so a package sent just now is not resent
    // in the same pass.
    resend_due(now);
    if (output_.size() > OUTPUT_CAP) {
        // Nobody reads the line: what the MCU sends is lost, as on a real UART.
        output_.clear();
    }
}

// All reports due in this pass share one outbox and may share a package. The next period counts
// from now, not from the due time, so a late pass pushes that report later.
void Server::periodic(uint64_t now) {
    Outbox out;
    for (auto &[id, rate] : rates_) {
        if (rate.period_ms > 0 && now - rate.last_ms >= rate.period_ms) {
            rate.last_ms = now;
            model_.periodic_report(id, now, out);
        }
    }
    if (!out.items.empty()) {
        queue(out.items);
    }
}

// Writes "ID HEX", or "ID -" for an empty payload. For id 7 with payload 01 ff, the line is "7
// 01ff". journal_lines_ counts only writes that succeeded.
void Server::journal(uint8_t id, const uint8_t *payload, int len) {
    std::string event = std::to_string(id) + " ";
    if (len == 0) {
        event += "-";
    }
    char hex[3];
    for (int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", payload[i]);
        event += hex;
    }
    if (journal_->Write(event)) {
        ++journal_lines_;
    }
}

// The window counts from the last executed request. Once last_request_ is cleared it has size 0,
// which no package matches in either comparison, so nothing counts as a retransmission.
bool Server::retransmission(const uint8_t *pkg, int n, uint64_t now) const {
    if (breaks_.replay_executes) {
        return false;
    }
    if (breaks_.replay_by_items) {
        return now - last_request_ms_ <= RETRY_WINDOW_MS && same_but_index(last_request_, pkg, n);
    }
    return now - last_request_ms_ <= RETRY_WINDOW_MS &&
           last_request_.size() == static_cast<size_t>(n) &&
           std::equal(last_request_.begin(), last_request_.end(), pkg);
}

// Random loss and the drop counters act before the reboot check, so packages arriving during a
// reboot still use up drop counts. The index item leads the package, with the request flag at
// pkg[2] and the index at pkg[3].
void Server::on_package(const uint8_t *pkg, int n) {
    if (lost(loss_rx_pct_)) {
        ++lost_rx_;
        return;
    }
    if (drop_rx_ > 0 && drop_rx_after_ == 0) {
        --drop_rx_;
        return;
    }
    if (drop_rx_ > 0) {
        --drop_rx_after_;
    }
    if (rebooting_) {
        return;
    }
    ++rx_packages_;
    const bool sessions = revision_ >= MCU_LINK_REV_SESSIONS;
    uint8_t request = pkg[2];
    uint8_t index = pkg[3];
    uint64_t now = GetCurTimeMs();
    // Only packages that ask for an answer are checked for replay. Anything else is always
    // executed.
    if (request != 0 && retransmission(pkg, n, now)) {
        // Executed already: the same answer again, never a second execution. The earlier link
        // only acknowledges.
        ++retransmissions_;
        // Under sessions the full stored answer goes again. Without them, the bare acknowledgement
        // carries this package's index, which equals the kept one in the default byte-for-byte
        // match.
        if (sessions) {
            queue_answer(last_answer_);
        } else {
            Outbox ack;
            ack.add(COMM_ANSWER_ID, &index, sizeof(index));
            queue_answer(ack.items);
        }
        return;
    }
    if (journal_index_) {
        // Marks where a package starts and whether it asked for an answer.
        journal(COMM_PKGINDEXITEM_ID, pkg + 2, sizeof(PKGItem_st));
    }
    Outbox out;
    const uint8_t *cursor = pkg + mcu_codec::PKG_INDEX_ITEM_LEN;
    int remaining = n - mcu_codec::PKG_INDEX_ITEM_LEN;
    const uint8_t *payload = nullptr;
    int len = 0;
    int id;
    std::vector<uint8_t> tag;
    bool revision_asked = false;
    // Snapshot used to tell whether an item made the model restart, which has to follow the
    // answer.
    const uint32_t restarts = model_.restarts();
    while ((id = mcu_codec::next_item(&cursor, &remaining, &payload, &len)) > 0) {
        if (id == COMM_SESSION_ID || id == COMM_REPLY_TAG_ID || id == COMM_LINK_REV_ID) {
            // Unknown to the earlier link, and skipped as every unknown item is.
            if (!sessions) {
                continue;
            }
            // The session is taken only from a request and only at its exact size, and a change of
            // session clears the replay memory.
            if (id == COMM_SESSION_ID && len == sizeof(Session_st) && request != 0) {
                uint32_t session = 0;
                std::memcpy(&session, payload, sizeof(session));
                if (session != session_) {
                    // A new session: the answer kept for replay belongs to the old one.
                    session_ = session;
                    last_request_.clear();
                    last_answer_.clear();
                }
            } else if (id == COMM_REPLY_TAG_ID) {
                // The whole item, id and length bytes included, is kept for reuse in front of a
                // text.
                tag.assign(payload - 2, payload + len);
            } else {
                // Only a revision item of the exact size asks for the revision in the answer.
                revision_asked = len == sizeof(LinkRev_st);
            }
            continue;
        }
        // An answer item from the AP settles one of the MCU's own pending packages before the
        // model sees the item.
        if (id == COMM_ANSWER_ID && len == sizeof(Answer_st)) {
            acknowledged(payload[0]);
        }
        journal(static_cast<uint8_t>(id), payload, len);
        size_t before = out.items.size();
        model_.handle_item(static_cast<uint8_t>(id), payload, len, now, out);
        // before marks where this item's output starts, so the tag lands just ahead of the text
        // that this item produced. Only a tag item that comes before the text item in the package
        // is used.
        if (id == SPECIAL_FACTORY_ID && !tag.empty() && !breaks_.no_tag) {
            // The tag goes back in front of the text that answers its request.
            out.items.insert(out.items.begin() + static_cast<long>(before), tag.begin(), tag.end());
        }
    }
    // A package that asks for nothing gets no acknowledgement and leaves the replay memory as it
    // was.
    if (request == 0) {
        queue_outbox(out);
        if (model_.restarts() != restarts) {
            restart_after_answer();
        }
        return;
    }
    // Answer layout: the answer item with the request's index, then the session, then the revision
    // if asked, then what the model produced.
    Outbox ack;
    ack.add(COMM_ANSWER_ID, &index, sizeof(index));
    if (sessions) {
        if (!breaks_.no_session) {
            ack.add(COMM_SESSION_ID, Session_st{session_});
        }
        if (revision_asked) {
            ack.add(COMM_LINK_REV_ID, LinkRev_st{static_cast<uint8_t>(revision_)});
        }
    }
    ack.items.insert(ack.items.end(), out.items.begin(), out.items.end());
    // Kept for comparison with the next request within RETRY_WINDOW_MS.
    last_request_.assign(pkg, pkg + n);
    last_request_ms_ = now;
    // What is replayed is what goes now: a late text goes on its own, repeated until answered.
    last_answer_ = ack.items;
    // Late items go in their own package, so they are removed from the replay copy. A replay
    // therefore does not send the texts a second time.
    if (answer_delay_ms_ > 0) {
        last_answer_.clear();
        const uint8_t *c = ack.items.data();
        int left = static_cast<int>(ack.items.size());
        while ((id = mcu_codec::next_item(&c, &left, &payload, &len)) > 0) {
            if (id != SPECIAL_FACTORY_ID && id != COMM_REPLY_TAG_ID) {
                last_answer_.insert(last_answer_.end(), payload - 2, payload + len);
            }
        }
    }
    // last_answer_ is set before this call, so a dropped answer can still be sent again to a
    // retransmission.
    queue_answer(ack.items);
    if (model_.restarts() != restarts) {
        restart_after_answer();
    }
}

// send_due is run at a future time so that even delayed entries are framed into output_.
// rebooting_ is still false here, so send_package still writes them.
void Server::restart_after_answer() {
    // The answer is on the line before the restart, as from a UART's transmit buffer.
    send_due(GetCurTimeMs() + delay_ms_);
    reset(UPGRADE_REBOOT_MS, true);
}

// After the reboot time, run() calls booted(). Revision, rates, drop counters, breaks and counters
// survive, as they are the simulator's settings rather than the MCU's. A plain "reset" also throws
// away bytes not yet written, and a 0 ms reboot ends on the next loop pass.
void Server::reset(uint64_t reboot_ms, bool keep_output) {
    // What was queued or half received is gone with the RAM; the journal is not the MCU's.
    tx_.clear();
    if (!keep_output) {
        output_.clear();
    }
    decoder_ = mcu_codec::Decoder();
    tx_index_ = 0;
    skip_ = 0;
    session_ = 0;
    last_request_.clear();
    last_answer_.clear();
    pending_.clear();
    rebooting_ = true;
    reboot_end_ms_ = GetCurTimeMs() + reboot_ms;
}

// Clears rebooting_ first, so the boot announcement can be sent by send_package.
void Server::booted() {
    rebooting_ = false;
    Outbox out;
    if (model_.in_loader()) {
        // The loader announces itself with what it answers to any question.
        model_.handle_item(CMD_GET_FW_INFO_ID, nullptr, 0, GetCurTimeMs(), out);
    } else {
        model_.control({"boot", std::to_string(RESET_BOOT_REASON)}, "", GetCurTimeMs(), out);
    }
    // The earlier link sends the announcement plainly, without asking for an answer.
    if (revision_ < MCU_LINK_REV_SESSIONS) {
        queue(out.items);
        return;
    }
    // The boot package shows session 0 and asks for an answer, repeated until it comes.
    Outbox boot;
    boot.add(COMM_SESSION_ID, Session_st{session_});
    boot.items.insert(boot.items.end(), out.items.begin(), out.items.end());
    queue(boot.items, 0, true);
}

// Each byte goes to both scanners in the same order, so they agree on frame boundaries. The
// CRC-blind path is used only when the decoder delivered nothing for that byte. A failed read, or
// end of input, gives got <= 0 and feeds nothing.
void Server::read_link() {
    uint8_t chunk[READ_CHUNK];
    ssize_t got = read(master_, chunk, sizeof(chunk));
    for (ssize_t i = 0; i < got; ++i) {
        const bool crc_only = crc_blind_.push(chunk[i]);
        if (decoder_.push(chunk[i])) {
            on_package(decoder_.package(), decoder_.size());
        } else if (crc_only && breaks_.bad_crc_taken) {
            on_package(crc_blind_.package(), crc_blind_.size());
        }
    }
}

// Stops at the first write that fails or writes nothing. What is left waits for the next pass,
// when POLLOUT is requested.
void Server::flush_output() {
    while (!output_.empty()) {
        ssize_t done = write(master_, output_.data(), output_.size());
        if (done <= 0) {
            return;
        }
        output_.erase(output_.begin(), output_.begin() + done);
    }
}

// The simulator's own commands are tried first. Anything else goes to the model, and an empty
// reply from the model means the command is unknown.
std::string Server::control(const std::string &line) {
    std::vector<std::string> words = split_words(line);
    if (words.empty()) {
        return "err empty line";
    }
    // rest is the raw text after the first space, with spacing kept: "text AT+X  Y" gives "AT+X
    // Y".
    std::string rest = line.size() > words[0].size() ? line.substr(line.find(' ') + 1) : "";
    const std::string &cmd = words[0];
    unsigned long v = 0;
    bool one_number = words.size() == 2 && parse_count(words[1], &v);
    if (cmd == "ping") {
        return "ok";
    }
    if (cmd == "silent" || cmd == "request" || cmd == "journal-index") {
        if (!one_number || v > 1) {
            return "err needs 0|1";
        }
        (cmd == "silent" ? silent_ : cmd == "request" ? request_answers_ : journal_index_) = v != 0;
        return "ok";
    }
    if (cmd == "delay" || cmd == "answer-delay" || cmd == "skip") {
        if (!one_number) {
            return "err needs a number";
        }
        (cmd == "delay" ? delay_ms_ : cmd == "answer-delay" ? answer_delay_ms_ : skip_) = v;
        return "ok";
    }
    if (cmd == "drop") {
        unsigned long after = 0;
        // "drop late N" takes no AFTER count. For the other kinds, a fourth word must be a count.
        if (words.size() < 3 || words.size() > 4 || !parse_count(words[2], &v) ||
            (words.size() == 4 && (words[1] == "late" || !parse_count(words[3], &after))) ||
            (words[1] != "rx" && words[1] != "tx" && words[1] != "answer" && words[1] != "late")) {
            return "err drop rx|tx|answer N [AFTER] | drop late N";
        }
        (words[1] == "rx"       ? drop_rx_
         : words[1] == "tx"     ? drop_tx_
         : words[1] == "answer" ? drop_answer_
                                : drop_late_) = v;
        // Late texts have no pass-through count, so only the three other kinds set one.
        if (words[1] != "late") {
            (words[1] == "rx"   ? drop_rx_after_
             : words[1] == "tx" ? drop_tx_after_
                                : drop_answer_after_) = after;
        }
        return "ok";
    }
    if (cmd == "loss") {
        unsigned long seed = LOSS_SEED;
        char *end_rx = nullptr;
        char *end_tx = nullptr;
        // Percentages may be fractional, from 0 to 100. Every "loss" command reseeds, so repeating
        // one replays the same pattern of losses.
        double rx = words.size() >= 3 ? std::strtod(words[1].c_str(), &end_rx) : -1;
        double tx = words.size() >= 3 ? std::strtod(words[2].c_str(), &end_tx) : -1;
        if (words.size() < 3 || words.size() > 4 || *end_rx != '\0' || *end_tx != '\0' || rx < 0 ||
            rx > 100 || tx < 0 || tx > 100 ||
            (words.size() == 4 && !parse_count(words[3], &seed))) {
            return "err loss RX_PCT TX_PCT [SEED]";
        }
        loss_rx_pct_ = rx;
        loss_tx_pct_ = tx;
        loss_rng_.seed(static_cast<uint32_t>(seed));
        return "ok";
    }
    if (cmd == "revision") {
        if (!one_number || v < MCU_LINK_REV_PLAIN || v > MCU_LINK_REV_SESSIONS) {
            return "err revision 1|2";
        }
        revision_ = static_cast<int>(v);
        // The replay memory and pending packages of one revision are not carried into the other.
        // The session number itself is kept.
        last_request_.clear();
        last_answer_.clear();
        pending_.clear();
        return "ok";
    }
    if (cmd == "reset") {
        if (words.size() > 2 || (words.size() == 2 && !one_number)) {
            return "err reset [MS]";
        }
        reset(words.size() == 2 ? v : 0);
        return "ok";
    }
    if (cmd == "garbage") {
        if (!one_number) {
            return "err garbage needs a count";
        }
        // Garbage comes from its own generator, so it does not shift the loss sequence. It goes
        // out raw, with no frame and no index.
        Queued noise{std::vector<uint8_t>(v), true};
        for (uint8_t &byte : noise.bytes) {
            byte = static_cast<uint8_t>(garbage_rng_());
        }
        tx_.emplace(GetCurTimeMs() + delay_ms_, std::move(noise));
        return "ok";
    }
    if (cmd == "flood") {
        if (!one_number) {
            return "err flood needs a count";
        }
        // Each report is queued separately, so each becomes its own package with its own index.
        for (unsigned long i = 0; i < v; ++i) {
            Outbox out;
            model_.control({"report", std::to_string(RPT_BATTERY_INFO_ID)}, "", GetCurTimeMs(),
                           out);
            queue(out.items);
        }
        return "ok";
    }
    if (cmd == "rate") {
        unsigned long id = 0;
        // IDs run from 1 to 255, and a period of 0 stops the report. The clock restarts now, so
        // the first report comes one period later.
        if (words.size() != 3 || !parse_count(words[1], &id) || id == 0 || id > 255 ||
            !parse_count(words[2], &v)) {
            return "err rate ID MS";
        }
        rates_[static_cast<uint8_t>(id)] = {v, GetCurTimeMs()};
        return "ok";
    }
    if (cmd == "send") {
        std::vector<uint8_t> items;
        if (words.size() != 2 || !parse_hex(words[1], &items)) {
            return "err send needs hex items";
        }
        queue(items);
        return "ok";
    }
    if (cmd == "press") {
        return press(words);
    }
    if (cmd == "break") {
        const std::string reply = breaks_.control(words);
        // A "run" reply re-enters control as a command of its own: "break ANSWER-BOUND" sets
        // delay_ms_ to LATE_ANSWER_MS, just as "delay" would.
        return reply.rfind("run ", 0) == 0 ? control(reply.substr(4)) : reply;
    }
    if (cmd == "journal?") {
        return "ok " + std::to_string(journal_lines_);
    }
    if (cmd == "stats?") {
        // bad_frames counts from the last reset, because reset replaces decoder_.
        return "ok rx_packages=" + std::to_string(rx_packages_) +
               " bad_frames=" + std::to_string(decoder_.bad_frames()) +
               " retransmissions=" + std::to_string(retransmissions_) +
               " tx_packages=" + std::to_string(tx_packages_) +
               " resends=" + std::to_string(resends_) + " lost_rx=" + std::to_string(lost_rx_) +
               " lost_tx=" + std::to_string(lost_tx_);
    }
    Outbox out;
    std::string reply = model_.control(words, rest, GetCurTimeMs(), out);
    if (reply.empty()) {
        return "err unknown command " + cmd;
    }
    queue_outbox(out);
    return reply;
}

// A button's events: key-down when it goes down, then the short or long press when it comes up,
// each a key report of its own with the next index (as the MCU firmware reports them).
std::string Server::press(const std::vector<std::string> &words) {
    struct Button {
        const char *name;
        int down;
        int short_press;
        int long_press;
    };
    static const Button buttons[] = {
        {.name = "start_stop",
         .down = START_STOP_DOWN,
         .short_press = START_STOP_SHORT,
         .long_press = START_STOP_LONG},
        {.name = "dock_back",
         .down = DOCK_BACK_DOWN,
         .short_press = DOCK_BACK_SHORT,
         .long_press = DOCK_BACK_LONG},
        {.name = "composite",
         .down = COMPOSITE_DOWN,
         .short_press = COMPOSITE_SHORT,
         .long_press = COMPOSITE_LONG},
    };
    const char *usage = "err press start_stop|dock_back|composite short|long [gap_ms]";
    // Form: press NAME short|long [gap_ms]. The gap is how long the button is held between its two
    // events.
    if (words.size() < 3 || words.size() > 4 || (words[2] != "short" && words[2] != "long")) {
        return usage;
    }
    const bool held = words[2] == "long";
    unsigned long gap = held ? KEY_LONG_GAP_MS : KEY_SHORT_GAP_MS;
    if (words.size() == 4 && !parse_count(words[3], &gap)) {
        return usage;
    }
    for (const Button &button : buttons) {
        if (words[1] != button.name) {
            continue;
        }
        const uint64_t now = GetCurTimeMs();
        // Presses do not overlap. A short press at t=0 goes down at 0, reports at 100 and frees
        // the keys at 150, so a second press asked for at t=20 goes down at 150 and reports at
        // 250.
        const uint64_t down_at = keys_free_ms_ > now ? keys_free_ms_ : now;
        const int events[2] = {button.down, held ? button.long_press : button.short_press};
        const uint64_t at[2] = {down_at, down_at + gap};
        for (int i = 0; i < 2; ++i) {
            Outbox out;
            // Both events are produced by the model now but queued with their own extra delays, so
            // each goes out as a separate package at its own time.
            model_.control({"key", std::to_string(events[i])}, "", now, out);
            queue(out.items, at[i] - now);
        }
        keys_free_ms_ = down_at + gap + KEY_RELEASE_MS;
        return "ok";
    }
    return usage;
}

// The wait is the time to the earliest of: the next queued send, the end of a reboot, a resend, or
// a periodic report, capped at LOOP_MAX_WAIT_MS. Anything already due gives 0.
int Server::next_wait_ms(uint64_t now) const {
    uint64_t next = now + LOOP_MAX_WAIT_MS;
    if (!tx_.empty() && tx_.begin()->first < next) {
        next = tx_.begin()->first;
    }
    if (rebooting_ && reboot_end_ms_ < next) {
        next = reboot_end_ms_;
    }
    for (const Pending &p : pending_) {
        if (p.next_ms < next) {
            next = p.next_ms;
        }
    }
    for (const auto &[id, rate] : rates_) {
        if (rate.period_ms > 0 && rate.last_ms + rate.period_ms < next) {
            next = rate.last_ms + rate.period_ms;
        }
    }
    return next <= now ? 0 : static_cast<int>(next - now);
}

void Server::run() {
    for (;;) {
        uint64_t now = GetCurTimeMs();
        // The boot is handled before periodic and send_due, so the announcement can go out in the
        // same pass.
        if (rebooting_ && now >= reboot_end_ms_) {
            booted();
        }
        periodic(now);
        send_due(now);
        flush_output();

        // Slot 0 is the stop signal and slot 1 is the link. The control server appends its own
        // descriptors from slot 2 on, which is why Serve starts there.
        std::vector<pollfd> fds = {
            {signal_, POLLIN, 0},
            {master_, static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0}};
        control_.AddPollFds(&fds);
        // A signal that interrupts poll only starts another pass. Any other poll error ends run().
        if (poll(fds.data(), fds.size(), next_wait_ms(GetCurTimeMs())) < 0 && errno != EINTR) {
            return;
        }
        // A pending stop signal ends the loop before any input is read.
        if (fds[0].revents & POLLIN) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            read_link();
        }
        control_.Serve(fds, 2);
    }
}

struct Options {
    std::string link;
    std::string control;
    std::string journal;
    std::string state;
};

// Arguments come as name-value pairs, and an odd argc means no name is left without a value.
// --link, --control and --journal are required, while --state is optional.
bool parse_options(int argc, char **argv, Options *opt) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--link") {
            opt->link = value;
        } else if (name == "--control") {
            opt->control = value;
        } else if (name == "--journal") {
            opt->journal = value;
        } else if (name == "--state") {
            opt->state = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !opt->link.empty() && !opt->control.empty() && !opt->journal.empty();
}

// Runs before "ready" is printed. Blank lines and lines starting with # are skipped, and a failed
// line is reported on stderr without stopping the lines after it.
void run_state_file(Server &server, const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "sim_mcu: cannot read %s\n", path.c_str());
        return;
    }
    char line[1024];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.empty() || text[0] == '#') {
            continue;
        }
        std::string reply = server.control(text);
        if (reply.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "sim_mcu: %s: %s\n", text.c_str(), reply.c_str());
        }
    }
    std::fclose(f);
}

} // namespace
} // namespace sim_mcu

int main(int argc, char **argv) {
    using namespace sim_mcu;
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        std::fprintf(stderr,
                     "usage: sim_mcu --link PATH --control SOCKET --journal FILE [--state FILE]\n");
        return 2;
    }
    int signal_fd = sim_common::StopSignalFd();
    sim_common::Journal journal;
    if (signal_fd < 0 || !journal.Open(opt.journal)) {
        std::fprintf(stderr, "sim_mcu: set-up failed: %s\n", std::strerror(errno));
        return 1;
    }
    int slave_fd = -1;
    int master = sim_common::OpenLinkedPty(opt.link, &slave_fd);
    if (master < 0) {
        return 1;
    }
    int listen_fd = sim_common::ListenUnix(opt.control);
    if (listen_fd < 0) {
        std::fprintf(stderr, "sim_mcu: cannot listen on %s\n", opt.control.c_str());
        // The link path is removed before exit, as it is at a normal end.
        unlink(opt.link.c_str());
        return 1;
    }

    Server server(master, listen_fd, &journal, signal_fd);
    if (!opt.state.empty()) {
        run_state_file(server, opt.state);
    }
    // Printed only after the state file has run, so a parent waiting for "ready" meets a simulator
    // that is already configured.
    std::printf("ready\n");
    std::fflush(stdout);
    server.run();

    // run() returns on a stop signal or a poll error. Both paths are removed and every descriptor
    // is closed.
    unlink(opt.link.c_str());
    unlink(opt.control.c_str());
    close(listen_fd);
    close(master);
    close(slave_fd);
    close(signal_fd);
    return 0;
}
