/*
 * Drives an MCU through a fixed series of requests over a RawLink and gives each rule in RULES a
 * verdict of pass, fail or skip. Each check builds items with put_item and sends them through
 * exchange or resend; these gather what arrives into the link's received list, find the answer
 * whose 209 item holds the request's index, and reply to any package of the MCU's own that asks.
 * Each Exchange keeps its slice of that shared list, so a verdict can quote the frames it rests
 * on. run calls check_version first and gives up, skipping every rule but FRAME, when nothing came
 * back; otherwise the active checks run in order and check_passive comes last, since it scans
 * every received package and every answered exchange. fail keeps the first reason given for a
 * rule, and skip only changes a rule that still passes.
 */
#include "link_rules.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common_mcu.h"
#include "data_parse.h"
#include "fw.h"

namespace link_check {

namespace {

// Bounds the document sets for the MCU.
constexpr uint64_t ANSWER_BOUND_MS = 20;
// The revision offered in check_version, and the one the answer must name even when the request
// offers a later one.
constexpr int LINK_REVISION = 2;
constexpr uint8_t UNKNOWN_ITEM_ID = 0x70; // no record in the catalogue
// The longest text text_grammar accepts, counting a trailing line feed.
constexpr int TEXT_MAX = 63;
constexpr uint32_t FW_MAGIC = 0x5746434D; // "MCFW"
// How long the check waits for an answer, and for a text that may come late.
constexpr int ANSWER_WAIT_MS = 300;
// Used only when the answer came but its text did not; the same stop condition then keeps watching
// for this long.
constexpr int LATE_TEXT_WAIT_MS = 5500;
// After an answer, further packages (a second answer, a second text) are looked for this long.
constexpr int SETTLE_MS = 60;
// Longer than a second, so that a clock report of the MCU changes between two executions.
constexpr int CLOCK_TICK_WAIT_MS = 1100;

// Number, name and section of each rule; results_ follows this order, and rule() falls back to the
// first entry, FRAME, for a name it does not know.
const std::vector<RuleInfo> RULES = {
    {1, "FRAME", "3"},
    {2, "INDEX", "2"},
    {3, "UNKNOWN-ITEM", "2"},
    {4, "MALFORMED-ITEM", "2"},
    {5, "PACKAGE-SIZE", "2"},
    {6, "ANSWER-ONE", "4, Acknowledgement"},
    {7, "ANSWER-BOUND", "4, Acknowledgement"},
    {8, "ANSWER-NO-ASK", "4, Acknowledgement"},
    {9, "NO-ASK-CAUSED", "4, Acknowledgement"},
    {10, "SESSION-TAKE", "4, Sessions"},
    {11, "REPLAY-KEEP", "4, Replay"},
    {12, "REPLAY-SAME", "4, Replay"},
    {13, "REPLAY-ONLY-EQUAL", "4, Replay"},
    {14, "SESSION-SHOW", "4, Sessions"},
    {15, "LATE-TEXT", "4, Packages the MCU sends on its own"},
    {16, "ASK-REPEAT", "4, Packages the MCU sends on its own"},
    {17, "ANSWER-AP", "4, Acknowledgement"},
    {18, "TAG-ECHO", "4, Text answers"},
    {19, "TEXT-ONE", "4, Text answers"},
    {20, "TEXT-GRAMMAR", "4, Text grammar"},
    {21, "TEXT-UNKNOWN", "4, Text grammar"},
    {22, "BOOT-ANNOUNCE", "4, MCU reset"},
    {23, "BOOT-MODE", "4, MCU reset"},
    {24, "BOOT-TIME", "4, MCU reset"},
    {25, "REVISION", "4, Link revision"},
    {26, "VERSION", "6"},
    {27, "MODE", "6"},
    {28, "APP-ENTER", "7"},
    {29, "LOADER-LINK", "7"},
    {30, "LOADER-GET", "7"},
    {31, "LOADER-OPS", "7"},
    {32, "LOADER-INSTALL", "7"},
};

// Bytes that the framing escapes; identifiers chosen here avoid them so that only the frame
// check depends on stuffing.
bool stuffed(uint8_t byte) {
    // By the framing check's own comment, the flag byte is 0x7E and the escape byte is 0x7D.
    return byte == mcu_codec::FRAME_FLAG || byte == mcu_codec::FRAME_ESC;
}

// Raises each escaped byte by two, so 0x7E becomes 0x80 and 0x7D becomes 0x7F. Neither result is
// escaped, so one pass is enough. Zero becomes 1, because check_passive reads a session of 0 as
// "no session sent".
uint32_t clean_u32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, sizeof(b));
    for (uint8_t &byte : b) {
        byte = stuffed(byte) ? static_cast<uint8_t>(byte + 2) : byte;
    }
    std::memcpy(&v, b, sizeof(v));
    return v == 0 ? 1 : v;
}

// Writes the id, a one-byte length and the payload. len must fit in a byte. payload may be nullptr
// when len is 0, as it is for the questions that take no argument.
void put_item(std::vector<uint8_t> &out, uint8_t id, const void *payload, size_t len) {
    out.push_back(id);
    out.push_back(static_cast<uint8_t>(len));
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    out.insert(out.end(), p, p + len);
}

// Copies up to four payload bytes in host order into a value that starts at zero, so an empty
// payload reads as 0.
uint32_t u32_of(const Item &item) {
    uint32_t v = 0;
    std::memcpy(&v, item.payload.data(), std::min<size_t>(item.payload.size(), sizeof(v)));
    return v;
}

// The payload bytes as they are, with no terminator and no check.
std::string text_of(const Item &item) {
    return std::string(item.payload.begin(), item.payload.end());
}

// Printable ASCII other than the two separators of the grammar; a number passes as words too.
bool words_char(char c) {
    return c >= 0x20 && c <= 0x7E && c != ',' && c != ';';
}

// answer = body [LF]; body = number ";" | words ";" | words "," words ";"
bool text_grammar(const std::string &text) {
    // The length limit applies before the line feed is taken off, so a 63-character text that ends
    // in a line feed passes.
    if (text.empty() || text.size() > static_cast<size_t>(TEXT_MAX)) {
        return false;
    }
    // Only one trailing line feed is removed; a second one stays in body and then fails
    // words_char.
    std::string body = text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    // At least one character must come before the ';'. For example, "-402;" gives the body "-402",
    // which has no comma and is words.
    if (body.size() < 2 || body.back() != ';') {
        return false;
    }
    body.pop_back();
    size_t comma = body.find(',');
    auto words = [](const std::string &w) {
        return !w.empty() && std::all_of(w.begin(), w.end(), words_char);
    };
    if (comma == std::string::npos) {
        return words(body); // a number is words too
    }
    // "a,b;" passes. "a,;" fails on its empty second part. "a,b,c;" fails because the part after
    // the first comma still holds a comma.
    return words(body.substr(0, comma)) && words(body.substr(comma + 1));
}

// Holds the link, the counters for session, index and tag that grow from the seed, and one
// RuleResult per rule in RULES order.
class Checker {
  public:
    // Session and tag go through clean_u32, so they carry no escaped byte and are never 0. The
    // first index falls in 1..200; seed 7, for example, starts it at 8. Every rule begins as Pass.
    Checker(RawLink &link, uint32_t seed)
        : link_(link), session_(clean_u32(seed * 2654435761u)),
          index_(static_cast<uint8_t>(seed % 200 + 1)), tag_(clean_u32(seed ^ 0x5A5A0000u)) {
        for (const RuleInfo &rule : RULES) {
            results_.push_back({&rule, Verdict::Pass, {}, {}});
        }
    }
    std::vector<RuleResult> run();

  private:
    // One request and what followed it. first and last bound its slice of link_.received(), and
    // pkg, the index item plus the items, is what resend and check_replay reuse.
    struct Exchange {
        Sent sent;
        std::vector<uint8_t> pkg;
        size_t first = 0; // received packages from here on came after it was sent
        // The size of the received list once the settle wait has ended; this bound is exclusive.
        size_t last = 0;
        // Stays -1 for a request of 0, because exchange only looks for an answer when the request
        // asks for one.
        int answer = -1; // received package holding 209 with its index
    };

    uint8_t next_index();
    uint32_t next_tag();
    std::vector<uint8_t> with_session(const std::vector<uint8_t> &items, uint32_t session) const;
    Exchange exchange(uint8_t request, uint8_t index, const std::vector<uint8_t> &items,
                      bool wait_text = false);
    // Sends a request with u8Request 1 under a fresh index, with the checker's session as the
    // first item.
    Exchange ask(const std::vector<uint8_t> &items, bool wait_text = false) {
        return exchange(1, next_index(), with_session(items, session_), wait_text);
    }
    Exchange resend(const Exchange &e);
    void pump(int ms);
    void answer_asks(size_t from);
    const Package *answer_of(const Exchange &e) const {
        return e.answer < 0 ? nullptr : &link_.received()[static_cast<size_t>(e.answer)];
    }
    // A linear search by name; a name not in RULES lands on the first result.
    RuleResult &rule(const char *name);
    void fail(const char *name, const std::string &reason, const Exchange *e = nullptr);
    void skip(const char *name, const std::string &reason);
    void frames_of(RuleResult &r, const Exchange &e) const;

    void check_version();
    void check_mode();
    void check_items();
    void check_unrequested();
    void check_sessions();
    void check_texts();
    void check_replay();
    void check_framing();
    void check_passive();

    RawLink &link_;
    uint32_t session_;
    uint8_t index_;
    uint32_t tag_;
    std::vector<RuleResult> results_;
    std::vector<Exchange> answered_; // for the answer bound
    bool answers_show_session_ = true;
};

// Values the framing would escape are passed over, so the checker's own indexes never get stuffed.
// check_framing relies on this when it works out a byte's place on the wire.
uint8_t Checker::next_index() {
    do {
        index_ = mcu_codec::next_index(index_);
    } while (stuffed(index_));
    return index_;
}

// The increment is cleaned again, so a byte that reaches 0x7E jumps to 0x80.
uint32_t Checker::next_tag() {
    tag_ = clean_u32(tag_ + 1);
    return tag_;
}

std::vector<uint8_t> Checker::with_session(const std::vector<uint8_t> &items,
                                           uint32_t session) const {
    std::vector<uint8_t> out;
    // Puts the session item (214) first, where check_passive later finds it when it compares the
    // answer's session.
    put_item(out, COMM_SESSION_ID, &session, sizeof(session));
    out.insert(out.end(), items.begin(), items.end());
    return out;
}

// Every package in the range that asks and holds no 209 gets a package that does not ask, holding
// 209 with its index under a new own index. Packages received before from are left alone.
void Checker::answer_asks(size_t from) {
    const auto &rx = link_.received();
    for (size_t i = from; i < rx.size(); ++i) {
        const Package &p = rx[i];
        ItemList list = p.items();
        if (p.request() != 0 && p.find(list, COMM_ANSWER_ID) == nullptr) {
            // A package of the MCU's own that asks: answered as the AP does, once.
            std::vector<uint8_t> ack;
            uint8_t idx = p.index();
            put_item(ack, COMM_ANSWER_ID, &idx, sizeof(idx));
            link_.send(0, next_index(), ack);
        }
    }
}

// Waits ms while answering, in the same way, the asking packages that came in during that time.
void Checker::pump(int ms) {
    size_t from = link_.received().size();
    link_.collect(ms);
    answer_asks(from);
}

// first is taken before sending, so that nothing that answers this request can fall before the
// slice.
Checker::Exchange Checker::exchange(uint8_t request, uint8_t index,
                                    const std::vector<uint8_t> &items, bool wait_text) {
    Exchange e;
    e.first = link_.received().size();
    e.sent = link_.send(request, index, items);
    // The package as built, for the report.
    e.pkg.push_back(COMM_PKGINDEXITEM_ID);
    e.pkg.push_back(2);
    e.pkg.push_back(request);
    e.pkg.push_back(index);
    e.pkg.insert(e.pkg.end(), items.begin(), items.end());
    bool answered = false;
    bool text = false;
    // The stop condition of collect. answered and text are captured by reference, so they add up
    // across both collect calls. text counts a text in any package. A request of 0 never stops
    // early, so its whole wait passes, and check_unrequested relies on that.
    auto watch = [&](const Package &p) {
        ItemList list = p.items();
        const Item *a = p.find(list, COMM_ANSWER_ID);
        answered = answered || (a != nullptr && a->payload.size() == 1 && a->payload[0] == index);
        text = text || p.find(list, SPECIAL_FACTORY_ID) != nullptr;
        return request != 0 && answered && (!wait_text || text);
    };
    link_.collect(ANSWER_WAIT_MS, watch);
    if (answered && wait_text && !text) {
        // The answer went without its text: a late text may follow.
        link_.collect(LATE_TEXT_WAIT_MS, watch);
    }
    // The settle wait brings a second answer or a second text into the slice, where TEXT-ONE and
    // the replay checks can see it.
    link_.collect(SETTLE_MS);
    e.last = link_.received().size();
    // The first package that answers this index counts; a request of 0 skips the search, so it
    // never reaches answered_ and never counts toward the answer bound.
    for (size_t i = e.first; i < e.last && request != 0; ++i) {
        const Package &p = link_.received()[i];
        ItemList list = p.items();
        const Item *a = p.find(list, COMM_ANSWER_ID);
        if (a != nullptr && a->payload.size() == 1 && a->payload[0] == index) {
            e.answer = static_cast<int>(i);
            break;
        }
    }
    answer_asks(e.first);
    // Only answered exchanges are kept, and check_passive reads their answers without a null
    // check.
    if (e.answer >= 0) {
        answered_.push_back(e);
    }
    return e;
}

// Sends the exact wire bytes of an earlier exchange again, with the same index, session and items,
// so the MCU sees a retransmission. There is no wait for a text.
Checker::Exchange Checker::resend(const Exchange &e) {
    Exchange again;
    again.first = link_.received().size();
    again.sent = link_.send_raw(e.sent.wire);
    again.pkg = e.pkg;
    // Byte 3 of pkg is the index, after id, length and request, as exchange builds it.
    const uint8_t index = e.pkg[3];
    int found = -1;
    link_.collect(ANSWER_WAIT_MS, [&](const Package &p) {
        ItemList list = p.items();
        const Item *a = p.find(list, COMM_ANSWER_ID);
        return a != nullptr && a->payload.size() == 1 && a->payload[0] == index;
    });
    link_.collect(SETTLE_MS);
    again.last = link_.received().size();
    for (size_t i = again.first; i < again.last && found < 0; ++i) {
        const Package &p = link_.received()[i];
        ItemList list = p.items();
        const Item *a = p.find(list, COMM_ANSWER_ID);
        if (a != nullptr && a->payload.size() == 1 && a->payload[0] == index) {
            found = static_cast<int>(i);
        }
    }
    again.answer = found;
    answer_asks(again.first);
    if (found >= 0) {
        answered_.push_back(again);
    }
    return again;
}

RuleResult &Checker::rule(const char *name) {
    for (RuleResult &r : results_) {
        if (std::strcmp(r.rule->name, name) == 0) {
            return r;
        }
    }
    return results_.front();
}

// The sent wire with its decoding, then each received package in the slice, or "received nothing"
// when the slice is empty.
void Checker::frames_of(RuleResult &r, const Exchange &e) const {
    r.frames.push_back("sent     " + hex(e.sent.wire) + "  = " + describe(e.pkg));
    if (e.first == e.last) {
        r.frames.push_back("received nothing");
    }
    int left_out = 0;
    for (size_t i = e.first; i < e.last; ++i) {
        const Package &p = link_.received()[i];
        // Periodic reports of the MCU have no part in an exchange's fault.
        if (p.request() == 0 && !p.has(COMM_ANSWER_ID) && !p.has(SPECIAL_FACTORY_ID) &&
            e.pkg[2] != 0) {
            ++left_out;
            continue;
        }
        r.frames.push_back("received " + hex(p.wire) + "  = " + describe(p.pkg));
    }
    if (left_out > 0) {
        // Gives the count of packages left out of the report.
        r.frames.push_back("(" + std::to_string(left_out) + " packages without 209 left out)");
    }
}

// frames are attached only with the first reason, so the report shows the exchange that failed the
// rule first.
void Checker::fail(const char *name, const std::string &reason, const Exchange *e) {
    RuleResult &r = rule(name);
    if (r.verdict == Verdict::Fail) {
        return; // the first fault found stands for the rule
    }
    r.verdict = Verdict::Fail;
    r.reason = reason;
    if (e != nullptr) {
        frames_of(r, *e);
    }
}

// A Fail, or an earlier Skip, keeps its own reason.
void Checker::skip(const char *name, const std::string &reason) {
    RuleResult &r = rule(name);
    if (r.verdict == Verdict::Pass) {
        r.verdict = Verdict::Skip;
        r.reason = reason;
    }
}

// Ids separated by spaces, such as "209 214 216 1", for the fail messages.
std::string ids_of(const ItemList &list) {
    std::string out;
    for (const Item &item : list.items) {
        out += (out.empty() ? "" : " ") + std::to_string(item.id);
    }
    return out;
}

// The answer's items: 209 first, then 214 (judged by SESSION-SHOW), then 216 when asked, then
// the reports asked for, in order and nothing else.
bool order_ok(const ItemList &list, bool revision_asked, const std::vector<uint8_t> &reports) {
    // Example: the items 209 214 216 1, with the revision asked and reports {1}, become 209 216 1
    // once 214 is removed, which equals want. The items 209 1 216 fail.
    std::vector<uint8_t> want = {COMM_ANSWER_ID};
    std::vector<uint8_t> got;
    for (const Item &item : list.items) {
        got.push_back(item.id);
    }
    // 214 is removed only in second place; a 214 anywhere else breaks the comparison.
    if (got.size() > 1 && got[1] == COMM_SESSION_ID) {
        got.erase(got.begin() + 1);
    }
    if (revision_asked) {
        want.push_back(COMM_LINK_REV_ID);
    }
    want.insert(want.end(), reports.begin(), reports.end());
    return got == want;
}

// A single package asks for the firmware report and offers revision 2; ANSWER-ONE, VERSION and
// REVISION are all judged on its answer.
void Checker::check_version() {
    std::vector<uint8_t> items;
    put_item(items, CMD_GET_FW_INFO_ID, nullptr, 0);
    const uint8_t two = LINK_REVISION;
    put_item(items, COMM_LINK_REV_ID, &two, 1);
    Exchange e = ask(items);
    const Package *a = answer_of(e);
    if (a == nullptr) {
        fail("ANSWER-ONE", "no answer to the version question", &e);
        fail("VERSION", "no answer to the version question", &e);
        fail("REVISION", "no answer to the version question", &e);
        return;
    }
    ItemList list = a->items();
    if (a->request() != 0 || !order_ok(list, true, {RPT_FW_INFO_ID})) {
        fail("ANSWER-ONE", "answer items " + ids_of(list) + ", want 209 214 216 1 with u8Request 0",
             &e);
    }
    const Item *fw = a->find(list, RPT_FW_INFO_ID);
    // The report must be exactly sizeof(FwInfo_st) long, and its first four bytes, read by u32_of,
    // must equal FW_MAGIC.
    if (fw == nullptr || fw->payload.size() != sizeof(FwInfo_st) || u32_of(*fw) != FW_MAGIC) {
        fail("VERSION", "no report 1 of 64 bytes with magic \"MCFW\" in the answer", &e);
    }
    const Item *rev = a->find(list, COMM_LINK_REV_ID);
    if (rev == nullptr || rev->payload.size() != 1 || rev->payload[0] != LINK_REVISION) {
        fail("REVISION", "the answer to 216(2) does not hold 216 with 2", &e);
    }
    // An AP that speaks a later revision still gets 2.
    const uint8_t three = LINK_REVISION + 1;
    std::vector<uint8_t> later;
    put_item(later, COMM_LINK_REV_ID, &three, 1);
    Exchange e3 = ask(later);
    const Package *a3 = answer_of(e3);
    // With no answer, the list is empty and rev3 is null, so the REVISION fail below still
    // happens.
    ItemList list3 = a3 != nullptr ? a3->items() : ItemList{};
    const Item *rev3 = a3 != nullptr ? a3->find(list3, COMM_LINK_REV_ID) : nullptr;
    if (rev3 == nullptr || rev3->payload.size() != 1 || rev3->payload[0] != LINK_REVISION) {
        fail("REVISION", "the answer to 216(3) does not hold 216 with 2", &e3);
    }
}

void Checker::check_mode() {
    std::vector<uint8_t> get;
    put_item(get, CMD_GET_SYS_MODE_ID, nullptr, 0);
    Exchange e = ask(get);
    const Package *a = answer_of(e);
    // Accepts the report only at the size of SysMode_st with the magic at its start; the mode is
    // the byte straight after the magic.
    auto mode_of = [](const Package *p, int *mode) {
        if (p == nullptr) {
            return false;
        }
        ItemList list = p->items();
        const Item *m = p->find(list, RPT_SYS_MODE_ID);
        if (m == nullptr || m->payload.size() != sizeof(SysMode_st) ||
            std::memcmp(m->payload.data(), SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN) != 0) {
            return false;
        }
        *mode = m->payload[SYS_MODE_MAGIC_LEN];
        return true;
    };
    int mode = 0;
    // Returns before any set, so no mode is changed when the current one cannot be read.
    if (!mode_of(a, &mode)) {
        fail("MODE", "no report 2 \"sys_md\" in the answer to 129", &e);
        return;
    }
    if (a->request() != 0 || !order_ok(a->items(), false, {RPT_SYS_MODE_ID})) {
        fail("ANSWER-ONE", "answer items " + ids_of(a->items()) + ", want 209 214 2", &e);
    }
    // Another mode and back: the only change this check makes, undone at once.
    const int other = mode == SYS_MODE_IDLE ? SYS_MODE_NORMAL : SYS_MODE_IDLE;
    for (int target : {other, mode}) {
        SysMode_st set{};
        std::memcpy(set.au8Magic, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN);
        set.u8Mode = static_cast<uint8_t>(target);
        std::vector<uint8_t> items;
        put_item(items, CMD_SET_SYS_MODE_ID, &set, sizeof(set));
        Exchange s = ask(items);
        int now = -1;
        if (!mode_of(answer_of(s), &now) || now != target) {
            fail("MODE", "the answer to 176 does not report mode " + std::to_string(target), &s);
        }
    }
}

void Checker::check_items() {
    // Arbitrary payload bytes for the unknown item.
    const uint8_t junk[2] = {0xAA, 0xBB};
    std::vector<uint8_t> items;
    put_item(items, UNKNOWN_ITEM_ID, junk, sizeof(junk));
    put_item(items, CMD_GET_FW_INFO_ID, nullptr, 0);
    Exchange e = ask(items);
    const Package *a = answer_of(e);
    // The fw report must follow the unknown item, so the walk has to go on past an item it does
    // not know.
    if (a == nullptr || !a->has(RPT_FW_INFO_ID)) {
        fail("UNKNOWN-ITEM", "the item after an unknown one was not executed", &e);
    }
    std::vector<uint8_t> only;
    put_item(only, UNKNOWN_ITEM_ID, junk, sizeof(junk));
    Exchange o = ask(only);
    if (answer_of(o) == nullptr) {
        fail("UNKNOWN-ITEM", "a request of unknown items only was not answered", &o);
    }

    // An item with id 0 ends the walk: 128 before it is executed, 129 after it is not.
    std::vector<uint8_t> zero;
    put_item(zero, CMD_GET_FW_INFO_ID, nullptr, 0);
    // Id 0 with length 0 is put between the two questions.
    zero.insert(zero.end(), {0x00, 0x00});
    put_item(zero, CMD_GET_SYS_MODE_ID, nullptr, 0);
    Exchange z = ask(zero);
    const Package *za = answer_of(z);
    if (za == nullptr || !za->has(RPT_FW_INFO_ID) || za->has(RPT_SYS_MODE_ID)) {
        fail("MALFORMED-ITEM", "want 128 before an item with id 0 executed and 129 after it not",
             &z);
    }
    // A length beyond the end: the items before it still count.
    std::vector<uint8_t> cut;
    put_item(cut, CMD_GET_FW_INFO_ID, nullptr, 0);
    // A 129 item that claims 9 payload bytes, with only one left in the package.
    cut.insert(cut.end(), {CMD_GET_SYS_MODE_ID, 0x09, 0x01});
    Exchange c = ask(cut);
    const Package *ca = answer_of(c);
    if (ca == nullptr || !ca->has(RPT_FW_INFO_ID)) {
        fail("MALFORMED-ITEM", "want 128 executed before an item whose length runs past the end",
             &c);
    }
}

void Checker::check_unrequested() {
    // A question without answer request: its report alone, in a package without 209.
    std::vector<uint8_t> get;
    put_item(get, CMD_GET_FW_INFO_ID, nullptr, 0);
    // No answer is asked for, so the full answer wait passes and e.answer stays -1.
    Exchange e = exchange(0, next_index(), get);
    bool seen = false;
    for (size_t i = e.first; i < e.last; ++i) {
        const Package &p = link_.received()[i];
        ItemList list = p.items();
        if (p.find(list, RPT_FW_INFO_ID) != nullptr) {
            // A report package counts only when it carries neither 209 nor a request of its own.
            seen = seen || (p.find(list, COMM_ANSWER_ID) == nullptr && p.request() == 0);
        }
    }
    if (!seen) {
        fail("NO-ASK-CAUSED",
             "no package with report 1, without 209 and without answer request, came", &e);
    }
    // The AP's answer is only taken, never answered.
    const uint8_t some = next_index();
    std::vector<uint8_t> ack;
    put_item(ack, COMM_ANSWER_ID, &some, sizeof(some));
    const uint8_t own = next_index();
    Exchange a = exchange(0, own, ack);
    for (size_t i = a.first; i < a.last; ++i) {
        const Package &p = link_.received()[i];
        ItemList list = p.items();
        const Item *got = p.find(list, COMM_ANSWER_ID);
        // Any package with 209 naming own means the AP's answer package got an answer.
        if (got != nullptr && got->payload.size() == 1 && got->payload[0] == own) {
            fail("ANSWER-AP", "the AP's answer package was answered", &a);
        }
    }
}

void Checker::check_sessions() {
    // The XOR changes the low bit of each byte, and clean_u32 keeps the result free of escaped
    // bytes.
    const uint32_t other = clean_u32(session_ ^ 0x01010101u);
    std::vector<uint8_t> get;
    put_item(get, CMD_GET_SYS_MODE_ID, nullptr, 0);
    // Switches to the other session and then back; each answer must show the session its request
    // carried.
    for (uint32_t s : {other, session_}) {
        Exchange e = exchange(1, next_index(), with_session(get, s));
        const Package *a = answer_of(e);
        ItemList list = a != nullptr ? a->items() : ItemList{};
        const Item *shown = a != nullptr ? a->find(list, COMM_SESSION_ID) : nullptr;
        // An answer that carries no 214 at all leaves SESSION-TAKE unjudgeable, so the rule is
        // skipped and the loop ends.
        if (a != nullptr && shown == nullptr) {
            answers_show_session_ = false;
            skip("SESSION-TAKE", "its answers carry no 214 (SESSION-SHOW)");
            return;
        }
        // A missing answer also falls here, as a fail.
        if (shown == nullptr || shown->payload.size() != 4 || u32_of(*shown) != s) {
            fail("SESSION-TAKE", "the answer does not show the request's new session", &e);
        }
    }
}

void Checker::check_texts() {
    struct Case {
        const char *text;
        const char *answer;
    };
    static const Case cases[] = {
        {"AT+LINKCHECK?%", "-402;"},
        {"AT#LINKCHECK%", "-452;"},
        {"LINKCHECK%", "-2;"},
    };
    // Each case sends a tag item and then the text, and waits for the text.
    for (const Case &c : cases) {
        const uint32_t tag = next_tag();
        std::vector<uint8_t> items;
        put_item(items, COMM_REPLY_TAG_ID, &tag, sizeof(tag));
        put_item(items, SPECIAL_FACTORY_ID, c.text, std::strlen(c.text));
        Exchange e = ask(items, true);
        int texts = 0;
        std::string got;
        bool tagged = true;
        // Texts are counted over every package in the slice. got keeps the last one, and tagged
        // holds only if each text comes right after a 215 with this request's tag.
        for (size_t i = e.first; i < e.last; ++i) {
            const Package &p = link_.received()[i];
            ItemList list = p.items();
            for (size_t k = 0; k < list.items.size(); ++k) {
                if (list.items[k].id != SPECIAL_FACTORY_ID) {
                    continue;
                }
                ++texts;
                got = text_of(list.items[k]);
                const Item *before = k > 0 ? &list.items[k - 1] : nullptr;
                tagged = tagged && before != nullptr && before->id == COMM_REPLY_TAG_ID &&
                         before->payload.size() == 4 && u32_of(*before) == tag;
            }
        }
        // With no text at all, the other measures for this case mean nothing, so the loop moves to
        // the next case.
        if (texts == 0) {
            fail("TEXT-UNKNOWN", std::string("no text answered ") + c.text, &e);
            continue;
        }
        if (!tagged) {
            fail("TAG-ECHO", "the text does not follow 215 with the request's tag", &e);
        }
        if (texts != 1) {
            fail("TEXT-ONE", std::to_string(texts) + " texts answered one text request", &e);
        }
        // The expected answer is accepted with or without a trailing line feed.
        if (got != c.answer && got != std::string(c.answer) + "\n") {
            fail("TEXT-UNKNOWN",
                 std::string("answered ") + c.text + " with \"" + got + "\", want " + c.answer, &e);
        }
    }
}

void Checker::check_replay() {
    // A clock report changes between two executions a second apart, so a replay can be told
    // from a second execution; the text shows that the whole answer was kept.
    const uint32_t tag = next_tag();
    const char *text = "AT+LINKCHECK?%";
    std::vector<uint8_t> items;
    // The request bundles a clock question, a tag and a text, so the same answer holds a value
    // that changes over time and a text.
    put_item(items, CMD_GET_RTC_ID, nullptr, 0);
    put_item(items, COMM_REPLY_TAG_ID, &tag, sizeof(tag));
    put_item(items, SPECIAL_FACTORY_ID, text, std::strlen(text));
    Exchange first = ask(items, true);
    const Package *a1 = answer_of(first);
    if (a1 == nullptr) {
        fail("REPLAY-KEEP", "the request was not answered", &first);
        skip("REPLAY-SAME", "the first request was not answered (REPLAY-KEEP)");
        skip("REPLAY-ONLY-EQUAL", "the first request was not answered (REPLAY-KEEP)");
        return;
    }
    // Only the items after the index item are kept, since the replay is meant to carry a new
    // index.
    const std::vector<uint8_t> kept(a1->pkg.begin() + mcu_codec::PKG_INDEX_ITEM_LEN, a1->pkg.end());
    const uint8_t first_index = a1->index();
    ItemList list1 = a1->items();
    // Waits past a clock tick while answering the MCU's asks, so that a second execution would
    // report a different clock.
    pump(CLOCK_TICK_WAIT_MS);

    Exchange again = resend(first);
    const Package *a2 = answer_of(again);
    if (a2 == nullptr) {
        fail("REPLAY-KEEP", "a retransmission 1.1 s later was not answered", &again);
        fail("REPLAY-SAME", "a retransmission 1.1 s later was not answered", &again);
    } else {
        ItemList list2 = a2->items();
        // Every item id of the first answer must be in the replayed one.
        for (const Item &item : list1.items) {
            if (a2->find(list2, item.id) == nullptr) {
                fail("REPLAY-KEEP", "the replayed answer lacks item " + std::to_string(item.id),
                     &again);
            }
        }
        const std::vector<uint8_t> replayed(a2->pkg.begin() + mcu_codec::PKG_INDEX_ITEM_LEN,
                                            a2->pkg.end());
        // The items must match byte for byte; only when they do is the index compared.
        if (replayed != kept) {
            fail("REPLAY-SAME",
                 "the retransmission's answer differs from the first answer (" + describe(a1->pkg) +
                     ")",
                 &again);
        } else if (a2->index() == first_index) {
            fail("REPLAY-SAME", "the replay went out with the first answer's index", &again);
        }
    }

    // The same items with another index is another request: executed, the clock moved on.
    std::vector<uint8_t> same(first.pkg.begin() + mcu_codec::PKG_INDEX_ITEM_LEN, first.pkg.end());
    Exchange fresh = exchange(1, next_index(), same, true);
    std::vector<uint8_t> clock_get;
    put_item(clock_get, CMD_GET_RTC_ID, nullptr, 0);
    // A plain clock read afterwards shows whether the MCU's clock moves at all.
    Exchange probe = ask(clock_get);
    auto clock_of = [](const Package *p, uint32_t *t) {
        if (p == nullptr) {
            return false;
        }
        ItemList list = p->items();
        const Item *c = p->find(list, RPT_RTC_ID);
        if (c == nullptr || c->payload.size() != sizeof(uint32_t)) {
            return false;
        }
        *t = u32_of(*c);
        return true;
    };
    uint32_t t1 = 0;
    uint32_t t_fresh = 0;
    uint32_t t_now = 0;
    // If the first answer and the probe report the same clock, a fresh execution cannot be told
    // from the kept answer, so the rule is skipped rather than failed.
    if (!clock_of(a1, &t1) || !clock_of(answer_of(probe), &t_now) || t_now == t1) {
        skip("REPLAY-ONLY-EQUAL", "the MCU's clock (report 14) does not move: an execution "
                                  "cannot be told from a replay");
        return;
    }
    if (!clock_of(answer_of(fresh), &t_fresh)) {
        fail("REPLAY-ONLY-EQUAL",
             "the first request's items under a new index were not answered as a new request",
             &fresh);
    } else if (t_fresh == t1) {
        fail("REPLAY-ONLY-EQUAL",
             "a request with the same items and a new index got the kept answer again", &fresh);
    }
}

void Checker::check_framing() {
    // A spoilt frame (bad CRC) in front of a good one: the good one is answered, the spoilt not.
    std::vector<uint8_t> get;
    put_item(get, CMD_GET_FW_INFO_ID, nullptr, 0);
    std::vector<uint8_t> items = with_session(get, session_);
    const uint8_t bad_index = next_index();
    // The buffer is sized for the largest framed package; encode_frame returns the length used.
    std::vector<uint8_t> frame(
        static_cast<size_t>(mcu_codec::framed_max(mcu_codec::PKG_ITEMS_MAX)));
    int n = mcu_codec::encode_frame(1, bad_index, items.data(), static_cast<int>(items.size()),
                                    frame.data(), static_cast<int>(frame.size()));
    frame.resize(static_cast<size_t>(n));
    // 128 becomes 129 behind the CRC's back: the flag, the index item and the session are
    // free of escapes, so the item's id is the 12th byte on the wire.
    constexpr size_t GET_ID_AT = 1 + mcu_codec::PKG_INDEX_ITEM_LEN + 6;
    // The id goes from 128 to 129 while the CRC still covers 128, so the frame fails its check.
    frame[GET_ID_AT] ^= 0x01;
    // These four bytes go out ahead of the spoilt frame in the same raw write.
    std::vector<uint8_t> wire = {0x00, 0x13, 0x7D, 0x33};
    wire.insert(wire.end(), frame.begin(), frame.end());
    link_.send_raw(wire);
    std::vector<uint8_t> mode;
    put_item(mode, CMD_GET_SYS_MODE_ID, nullptr, 0);
    Exchange e = ask(mode);
    // The spoilt frame is prefixed to the good request's wire, so the report shows both.
    e.sent.wire.insert(e.sent.wire.begin(), wire.begin(), wire.end());
    if (answer_of(e) == nullptr) {
        fail("FRAME", "a good request right after a spoilt frame was not answered", &e);
    }
    for (size_t i = e.first; i < e.last; ++i) {
        const Package &p = link_.received()[i];
        ItemList list = p.items();
        const Item *a = p.find(list, COMM_ANSWER_ID);
        // An answer that names bad_index means the spoilt frame was executed.
        if (a != nullptr && a->payload.size() == 1 && a->payload[0] == bad_index) {
            fail("FRAME", "a frame with a bad CRC was executed", &e);
        }
    }
    // Index 0x7E and item bytes 7E 7D: both sides must stuff; the answer's 209 holds 0x7E.
    const uint8_t flag_bytes[2] = {mcu_codec::FRAME_FLAG, mcu_codec::FRAME_ESC};
    std::vector<uint8_t> stuffing;
    put_item(stuffing, UNKNOWN_ITEM_ID, flag_bytes, sizeof(flag_bytes));
    put_item(stuffing, CMD_GET_SYS_MODE_ID, nullptr, 0);
    // A rise in bad frames during this exchange points to the MCU's own frame failing its check.
    const uint32_t bad_before = link_.bad_frames();
    Exchange s = exchange(1, mcu_codec::FRAME_FLAG, with_session(stuffing, session_));
    if (answer_of(s) == nullptr) {
        std::string why = "no good answer to a request with index 0x7E";
        if (link_.bad_frames() != bad_before) {
            why += "; a frame with a failed check came instead";
        }
        fail("FRAME", why, &s);
    }
}

// Judges every package received during the whole run, so it must come after all the active checks.
void Checker::check_passive() {
    const auto &rx = link_.received();
    // Framing: every frame the MCU sent passes the checks.
    if (link_.bad_frames() != 0 && rule("FRAME").verdict != Verdict::Fail) {
        RuleResult &r = rule("FRAME");
        r.verdict = Verdict::Fail;
        r.reason = std::to_string(link_.bad_frames()) + " frames from the MCU failed a check";
        for (const auto &w : link_.bad_wire()) {
            r.frames.push_back("received " + hex(w) + "  (dropped)");
            if (r.frames.size() >= 4) {
                break;
            }
        }
    }
    for (size_t i = 0; i < rx.size(); ++i) {
        const Package &p = rx[i];
        ItemList list = p.items();
        auto report = [&](const char *name, const std::string &why) {
            RuleResult &r = rule(name);
            if (r.verdict == Verdict::Fail) {
                return;
            }
            r.verdict = Verdict::Fail;
            r.reason = why;
            r.frames.push_back("received " + hex(p.wire) + "  = " + describe(p.pkg));
        };
        // Consecutive packages must carry successive indexes, unless a frame was dropped between
        // them. For example, 5 then 7 with the same bad_before count fails, but not when the count
        // differs.
        if (i > 0 && p.bad_before == rx[i - 1].bad_before &&
            p.index() != mcu_codec::next_index(rx[i - 1].index())) {
            report("INDEX", "index " + std::to_string(p.index()) + " follows " +
                                std::to_string(rx[i - 1].index()));
        }
        // list.whole is false when the items do not walk exactly to the end of the package.
        if (!list.whole || p.pkg.size() > static_cast<size_t>(mcu_codec::PKG_MAX)) {
            report("PACKAGE-SIZE", "the items do not walk to the package's end");
        }
        const Item *ans = p.find(list, COMM_ANSWER_ID);
        if (ans != nullptr && p.request() != 0) {
            report("ANSWER-NO-ASK", "a package holding 209 asks for an answer");
        }
        // A package that answers, asks or carries a reply tag must show a four-byte 214 session:
        // second after 209, otherwise first.
        const bool must_show =
            ans != nullptr || p.request() != 0 || p.find(list, COMM_REPLY_TAG_ID) != nullptr;
        if (must_show) {
            const size_t at = ans != nullptr ? 1 : 0;
            if (list.items.size() <= at || list.items[at].id != COMM_SESSION_ID ||
                list.items[at].payload.size() != 4) {
                report("SESSION-SHOW",
                       ans != nullptr ? "214 does not follow 209" : "214 is not the first item");
            }
        }
        // Each text item is checked on its own, and the first break found gives the reason.
        for (const Item &item : list.items) {
            if (item.id == SPECIAL_FACTORY_ID && !text_grammar(text_of(item))) {
                report("TEXT-GRAMMAR", "the text \"" + text_of(item) + "\" breaks the grammar");
            }
        }
    }
    // Answers of requests must show the request's session.
    for (const Exchange &e : answered_) {
        const Package *a = answer_of(e);
        ItemList list = a->items();
        const Item *shown = a->find(list, COMM_SESSION_ID);
        uint32_t sent_session = 0;
        // The request's items start after the index item.
        ItemList sent = parse_items(e.pkg.data() + mcu_codec::PKG_INDEX_ITEM_LEN,
                                    static_cast<int>(e.pkg.size()) - mcu_codec::PKG_INDEX_ITEM_LEN);
        if (!sent.items.empty() && sent.items[0].id == COMM_SESSION_ID) {
            sent_session = u32_of(sent.items[0]);
        }
        if (shown != nullptr && sent_session != 0 && u32_of(*shown) != sent_session) {
            fail("SESSION-SHOW", "the answer shows another session than its request's", &e);
        }
    }
    // The bound: judged on the median answer, so that one late wake-up of this host is not
    // taken for the MCU's fault.
    if (!answered_.empty()) {
        std::vector<std::pair<uint64_t, size_t>> late;
        for (size_t i = 0; i < answered_.size(); ++i) {
            const Package *a = answer_of(answered_[i]);
            // An answer stamped before the request's time counts as 0 ms, not as a wrapped value.
            late.push_back({a->ms > answered_[i].sent.ms ? a->ms - answered_[i].sent.ms : 0, i});
        }
        std::sort(late.begin(), late.end());
        const auto median = late[late.size() / 2];
        if (median.first > ANSWER_BOUND_MS) {
            fail("ANSWER-BOUND",
                 "the median answer started " + std::to_string(median.first) +
                     " ms after the request's last byte (bound " + std::to_string(ANSWER_BOUND_MS) +
                     " ms; slowest " + std::to_string(late.back().first) + " ms)",
                 &answered_[median.second]);
        }
    }
}

std::vector<RuleResult> Checker::run() {
    check_version();
    // The received list holds only frames that passed, so an empty list means no later check has
    // anything to judge.
    if (link_.received().empty()) {
        // Nothing came back whole: every other rule rests on the framing.
        RuleResult &frame = rule("FRAME");
        frame.verdict = Verdict::Fail;
        frame.reason = "no frame from the MCU passed the checks";
        // Quotes the frames from check_version's fail, then every dropped frame.
        frame.frames = rule("VERSION").frames;
        for (const auto &w : link_.bad_wire()) {
            frame.frames.push_back("received " + hex(w) + "  (dropped)");
        }
        for (RuleResult &r : results_) {
            if (&r != &frame) {
                // Every other rule is overwritten as Skip, including any fail that check_version
                // gave.
                r = {r.rule, Verdict::Skip, "nothing came back whole (FRAME)", {}};
            }
        }
        return results_;
    }
    check_mode();
    check_items();
    check_unrequested();
    check_sessions();
    check_texts();
    check_replay();
    check_framing();
    check_passive();
    // These rules are never exercised here; skip leaves any fail already given in place.
    const char *no_reset =
        "needs a reset of the MCU, which the link offers only through an upgrade";
    skip("LATE-TEXT", "needs a test that takes time; no harmless one is known on every MCU");
    skip("ASK-REPEAT", "needs a late text or a boot announcement (LATE-TEXT, BOOT-ANNOUNCE)");
    skip("BOOT-ANNOUNCE", no_reset);
    skip("BOOT-MODE", no_reset);
    skip("BOOT-TIME", no_reset);
    for (const char *name :
         {"APP-ENTER", "LOADER-LINK", "LOADER-GET", "LOADER-OPS", "LOADER-INSTALL"}) {
        skip(name, "needs --with-upgrade");
    }
    return results_;
}

} // namespace

const std::vector<RuleInfo> &all_rules() {
    return RULES;
}

// Exact name match; returns nullptr for an unknown name.
const RuleInfo *find_rule(const std::string &name) {
    for (const RuleInfo &rule : RULES) {
        if (name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

// One Checker per call; the seed decides session, tag and first index, so runs with different
// seeds send different values.
std::vector<RuleResult> check_rules(RawLink &link, uint32_t seed) {
    Checker checker(link, seed);
    return checker.run();
}

} // namespace link_check
