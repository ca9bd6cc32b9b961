// The MCU link: the tty, a receiver thread that decodes frames into a ring of packages, the
// package senders with acknowledgement and retries (PROTOCOL.md, sections 4 and 5).
#include "link.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include "codec.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "trace.h"
#include "uart_api.h"

namespace {

constexpr const char *MCU_TTY_DEFAULT = "/dev/ttyS2";
constexpr const char *MCU_TTY_ENV = "MCU_PROBE_MCU_TTY";
constexpr int MCU_BAUD = 115200;
constexpr int RX_CHUNK = 4096;
constexpr int RING_LEN_BYTES = 2;

// Locks a pthread mutex for a scope. Cancellation unwinds through it, so a thread cancelled in
// a write or a wait never leaves a lock behind.
class Locked {
  public:
    explicit Locked(pthread_mutex_t &mu) : mu_(mu) { pthread_mutex_lock(&mu_); }
    ~Locked() { pthread_mutex_unlock(&mu_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    pthread_mutex_t &mu_;
};

struct Link {
    // open_mu orders init/close; write_mu keeps frames whole on the wire and the index counter;
    // txn_mu lets one acknowledged send wait at a time; ring_mu guards the receive ring.
    pthread_mutex_t open_mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t write_mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t txn_mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t ring_mu = PTHREAD_MUTEX_INITIALIZER;

    std::atomic<int> fd{-1};
    // Event counters, made once and kept for the life of the process, so that a thread still
    // polling one while the link closes never meets a reused descriptor.
    int data_efd = -1;
    int answer_efd = -1;
    int stop_efd = -1;

    pthread_t rx_thread{};
    std::atomic<bool> rx_running{false};
    pid_t owner = 0;

    // Under write_mu.
    uint8_t last_index = 0;
    uint8_t last_request_index = 0;

    // This process's session with the MCU, sent in every package that asks for an answer.
    std::atomic<uint32_t> session{0};
    // Link revision agreed with the MCU at start-up; 0 until it answered the version question.
    std::atomic<int> revision{0};

    // Index of the acknowledged send being waited for, -1 when none.
    std::atomic<int> wait_index{-1};
    // Threads reading packages through scan_packages (questions before the reader runs).
    std::atomic<int> scanners{0};

    // Under ring_mu: packages as 2-byte little-endian length + bytes.
    uint8_t ring[mcu_link::RX_RING_BYTES] = {};
    int ring_head = 0;
    int ring_used = 0;
    std::atomic<int> overflow{0};
};

Link s_link;
pthread_once_t s_once = PTHREAD_ONCE_INIT;
bool s_once_ok = false;

// Set by get_package for the package it returned: its answer belongs to another session and
// must not complete a send of ours. Per thread, as the thread that reads a package is the one
// that passes its answer item to deal_answer.
thread_local bool t_foreign_answer = false;

void reinit_after_fork() {
    // Only the forking thread lives on in the child; a lock that another thread held at the
    // fork would otherwise stay locked for ever.
    pthread_mutex_init(&s_link.open_mu, nullptr);
    pthread_mutex_init(&s_link.write_mu, nullptr);
    pthread_mutex_init(&s_link.txn_mu, nullptr);
    pthread_mutex_init(&s_link.ring_mu, nullptr);
    s_link.rx_running.store(false);
    s_link.wait_index.store(-1);
}

void make_once() {
    s_link.data_efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s_link.answer_efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s_link.stop_efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s_once_ok = s_link.data_efd >= 0 && s_link.answer_efd >= 0 && s_link.stop_efd >= 0;
    // Every process starts numbering at a random index: the MCU remembers the last request it
    // executed, and a new run starting at the same index as the previous run's last package
    // would be taken for a retransmission and not executed.
    uint8_t start = 0;
    if (getrandom(&start, sizeof(start), GRND_NONBLOCK) != sizeof(start)) {
        start = static_cast<uint8_t>(getpid() ^ time(nullptr));
    }
    s_link.last_index = start;
    pthread_atfork(nullptr, nullptr, reinit_after_fork);
}

bool ensure_once() {
    pthread_once(&s_once, make_once);
    return s_once_ok;
}

void signal_efd(int efd) {
    uint64_t one = 1;
    ssize_t ignored = write(efd, &one, sizeof(one));
    (void)ignored;
}

void drain_efd(int efd) {
    uint64_t count = 0;
    ssize_t ignored = read(efd, &count, sizeof(count));
    (void)ignored;
}

int remaining_ms(uint64_t deadline) {
    uint64_t now = GetCurTimeMs();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// The caller signals data_efd once it has put what it read.
void ring_put(const uint8_t *pkg, int n) {
    Link &l = s_link;
    {
        Locked lock(l.ring_mu);
        int need = RING_LEN_BYTES + n;
        if (need > mcu_link::RX_RING_BYTES - l.ring_used) {
            l.overflow.store(1, std::memory_order_relaxed);
            return;
        }
        int tail = (l.ring_head + l.ring_used) % mcu_link::RX_RING_BYTES;
        uint8_t len[RING_LEN_BYTES] = {static_cast<uint8_t>(n & 0xFF),
                                       static_cast<uint8_t>(n >> 8)};
        for (int i = 0; i < need; ++i) {
            l.ring[(tail + i) % mcu_link::RX_RING_BYTES] =
                i < RING_LEN_BYTES ? len[i] : pkg[i - RING_LEN_BYTES];
        }
        l.ring_used += need;
    }
}

uint32_t new_session() {
    uint32_t session = 0;
    while (session == 0) {
        if (getrandom(&session, sizeof(session), GRND_NONBLOCK) != sizeof(session)) {
            session = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr)) ^
                      static_cast<uint32_t>(GetCurTimeMs() << 12);
        }
    }
    return session;
}

// Looks at the session item of a package from the MCU. Another session's answer is foreign:
// the late answer of an earlier run. Session 0 is an MCU that restarted and has not seen our
// session yet, and an MCU of revision 1 sends none: their answers are their own.
bool foreign_answer(const uint8_t *pkg, int n) {
    const uint8_t *p = nullptr;
    if (mcu_link::find_item(pkg, n, COMM_SESSION_ID, &p) != sizeof(Session_st)) {
        return false;
    }
    Session_st seen;
    std::memcpy(&seen, p, sizeof(seen));
    return seen.u32Session != 0 && seen.u32Session != s_link.session.load();
}

// Returns the package length, 0 when the ring is empty, ERR_NO_SPACE when it did not fit in
// buf (the package is dropped).
int ring_take(uint8_t *buf, int size) {
    Link &l = s_link;
    Locked lock(l.ring_mu);
    if (l.ring_used == 0) {
        return 0;
    }
    auto at = [&](int i) { return l.ring[(l.ring_head + i) % mcu_link::RX_RING_BYTES]; };
    int n = at(0) | at(1) << 8;
    int ret = ERR_NO_SPACE;
    if (n <= size) {
        for (int i = 0; i < n; ++i) {
            buf[i] = at(RING_LEN_BYTES + i);
        }
        ret = n;
    }
    l.ring_head = (l.ring_head + RING_LEN_BYTES + n) % mcu_link::RX_RING_BYTES;
    l.ring_used -= RING_LEN_BYTES + n;
    return ret;
}

void ring_clear() {
    Locked lock(s_link.ring_mu);
    s_link.ring_head = 0;
    s_link.ring_used = 0;
}

void *rx_main(void *) {
    Link &l = s_link;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    mcu_codec::Decoder decoder;
    uint8_t chunk[RX_CHUNK];
    int fd = l.fd.load();
    uint64_t last_read_ms = 0;
    for (;;) {
        pollfd fds[2] = {{l.stop_efd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents & POLLIN) {
            break;
        }
        if (fds[1].revents & POLLNVAL) {
            break;
        }
        ssize_t got = 0;
        if (fds[1].revents & POLLIN) {
            got = read(fd, chunk, sizeof(chunk));
        }
        if (got <= 0) {
            // A hung-up line (the far end of a pseudo-terminal gone) reports readiness without
            // data; wait a little instead of spinning.
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            pollfd stop = {l.stop_efd, POLLIN, 0};
            if (poll(&stop, 1, mcu_link::RX_POLL_MS) > 0) {
                break;
            }
            continue;
        }
        bool put = false;
        for (ssize_t i = 0; i < got; ++i) {
            if (decoder.push(chunk[i])) {
                ring_put(decoder.package(), decoder.size());
                put = true;
            }
        }
        if (put) {
            signal_efd(l.data_efd);
        }
        // A read soon after the previous one means packages are streaming in: gathering a few
        // before the next read wakes this thread and the reader once for several packages
        // instead of once for each. Never while an answer is awaited, which must pass at once.
        uint64_t now = GetCurTimeMs();
        bool streaming = now - last_read_ms <= 2 * mcu_link::RX_GATHER_MS;
        last_read_ms = now;
        if (streaming && l.wait_index.load() < 0 && l.scanners.load() == 0) {
            pollfd stop = {l.stop_efd, POLLIN, 0};
            if (poll(&stop, 1, mcu_link::RX_GATHER_MS) > 0) {
                break;
            }
        }
    }
    return nullptr;
}

int write_all(int fd, const uint8_t *p, int n) {
    uint64_t deadline = GetCurTimeMs() + mcu_link::WRITE_TIMEOUT_MS;
    while (n > 0) {
        ssize_t done = write(fd, p, static_cast<size_t>(n));
        if (done > 0) {
            p += done;
            n -= static_cast<int>(done);
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && errno != EAGAIN) {
            return ERR_WRITE;
        }
        int left = remaining_ms(deadline);
        if (left == 0) {
            LINK_TRACE(mcu_trace::LVL_ERR, "mcu link: write stalled, %d bytes left\n", n);
            return ERR_WRITE;
        }
        pollfd out = {fd, POLLOUT, 0};
        poll(&out, 1, left);
    }
    return 0;
}

bool start_receiver() {
    Link &l = s_link;
    drain_efd(l.stop_efd);
    // The receiver must never run the program's signal handlers.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int ret = pthread_create(&l.rx_thread, nullptr, rx_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (ret != 0) {
        return false;
    }
    l.rx_running.store(true);
    l.owner = getpid();
    return true;
}

// Counts a thread in scan_packages for as long as it is there, cancellation included.
class Scanning {
  public:
    Scanning() { s_link.scanners.fetch_add(1); }
    ~Scanning() { s_link.scanners.fetch_sub(1); }
    Scanning(const Scanning &) = delete;
    Scanning &operator=(const Scanning &) = delete;
};

// Clears the armed wait when an acknowledged send ends, by return or by cancellation.
class ArmedWait {
  public:
    ~ArmedWait() { s_link.wait_index.store(-1); }
};

int send_items(const uint8_t *items, int bytes, int wait) {
    if (bytes < 0 || (bytes > 0 && items == nullptr)) {
        return ERR_PARA;
    }
    if (bytes > mcu_codec::PKG_ITEMS_MAX) {
        return ERR_OVER_SIZE;
    }
    uint8_t index = 0;
    if (wait == 0) {
        return mcu_link::transmit(0, items, bytes, &index);
    }
    Link &l = s_link;
    Locked txn(l.txn_mu);
    ArmedWait armed;
    for (int attempt = 0; attempt < mcu_link::ACK_TRIES; ++attempt) {
        int ret = mcu_link::transmit(1, items, bytes, &index, attempt == 0);
        if (ret < 0) {
            return ret;
        }
        uint64_t deadline = GetCurTimeMs() + mcu_link::ACK_WAIT_MS;
        for (;;) {
            if (l.wait_index.load() != index) {
                return 0;
            }
            int left = remaining_ms(deadline);
            if (left == 0) {
                break;
            }
            pollfd answered = {l.answer_efd, POLLIN, 0};
            poll(&answered, 1, left);
            drain_efd(l.answer_efd);
        }
        if (attempt + 1 < mcu_link::ACK_TRIES) {
            LINK_TRACE(mcu_trace::LVL_WARN, "mcu link: no answer for package %u, resend\n", index);
        }
    }
    LINK_TRACE(mcu_trace::LVL_ERR, "mcu link: package %u never answered\n", index);
    return ERR_TIME_OUT;
}

} // namespace

namespace mcu_link {

bool link_open() {
    return s_link.fd.load() >= 0;
}

int transmit(uint8_t request, const uint8_t *items, int n, uint8_t *index, bool arm) {
    uint8_t frame[mcu_codec::framed_max(mcu_codec::PKG_ITEMS_MAX)];
    Link &l = s_link;
    Locked lock(l.write_mu);
    int fd = l.fd.load();
    if (fd < 0) {
        return ERR_NO_INIT;
    }
    if (*index == 0) {
        uint8_t next = mcu_codec::next_index(l.last_index);
        if (request != 0 && next == l.last_request_index) {
            next = mcu_codec::next_index(next);
        }
        l.last_index = next;
        if (request != 0) {
            l.last_request_index = next;
        }
        *index = next;
    }
    // A request carries the session in front of its items, so every transmission of it tells
    // the MCU whose it is: no opening package exists that could be lost on its own.
    uint8_t body[mcu_link::SESSION_ITEM_LEN + mcu_codec::PKG_ITEMS_MAX];
    if (request != 0) {
        if (n > mcu_codec::PKG_ITEMS_MAX - mcu_link::SESSION_ITEM_LEN) {
            return ERR_OVER_SIZE;
        }
        const Session_st session = {.u32Session = l.session.load()};
        body[0] = COMM_SESSION_ID;
        body[1] = sizeof(Session_st);
        std::memcpy(body + MCU_ITEM_HEAD_LEN, &session, sizeof(session));
        if (n > 0) {
            std::memcpy(body + mcu_link::SESSION_ITEM_LEN, items, static_cast<size_t>(n));
        }
        items = body;
        n += mcu_link::SESSION_ITEM_LEN;
    }
    int framed = mcu_codec::encode_frame(request, *index, items, n, frame, sizeof(frame));
    if (framed < 0) {
        return ERR_OVER_SIZE;
    }
    if (arm) {
        l.wait_index.store(*index);
    }
    return write_all(fd, frame, framed);
}

int find_item(const uint8_t *pkg, int n, uint8_t id, const uint8_t **payload) {
    const uint8_t *cursor = pkg;
    int remaining = n;
    const uint8_t *p = nullptr;
    int len = 0;
    int got;
    while ((got = mcu_codec::next_item(&cursor, &remaining, &p, &len)) > 0) {
        if (got == id) {
            *payload = p;
            return len;
        }
    }
    return -1;
}

bool scan_packages(int wait_ms, const std::function<bool(const uint8_t *, int)> &visit) {
    Scanning scanning;
    uint8_t pkg[mcu_codec::PKG_MAX];
    uint64_t deadline = GetCurTimeMs() + static_cast<uint64_t>(wait_ms);
    for (;;) {
        int n = get_package(pkg, sizeof(pkg));
        if (n > 0) {
            const uint8_t *p = nullptr;
            if (find_item(pkg, n, COMM_PKGINDEXITEM_ID, &p) == sizeof(PKGItem_st) && p[0] != 0) {
                sent_answer(p[1]);
            }
            if (find_item(pkg, n, COMM_ANSWER_ID, &p) == sizeof(Answer_st)) {
                deal_answer(p[0]);
            }
            if (visit(pkg, n)) {
                return true;
            }
        } else if (n == ERR_NO_INIT) {
            return false;
        }
        if (remaining_ms(deadline) == 0) {
            return false;
        }
    }
}

int request(const uint8_t *items, int n, int wait_ms, int tries,
            const std::function<bool(const uint8_t *, int)> &visit) {
    uint8_t index = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int ret = transmit(1, items, n, &index);
        if (ret < 0) {
            return ret;
        }
        bool answered = scan_packages(wait_ms, [&](const uint8_t *pkg, int len) {
            const uint8_t *p = nullptr;
            if (t_foreign_answer || find_item(pkg, len, COMM_ANSWER_ID, &p) != sizeof(Answer_st) ||
                p[0] != index) {
                return false;
            }
            return visit(pkg, len);
        });
        if (answered) {
            return 0;
        }
    }
    return ERR_TIME_OUT;
}

void set_revision(int revision) {
    s_link.revision.store(revision);
}

} // namespace mcu_link

const char *mcu_tty_path(void) {
    const char *path = std::getenv(MCU_TTY_ENV);
    return path == nullptr || path[0] == '\0' ? MCU_TTY_DEFAULT : path;
}

int init_uart(void) {
    Link &l = s_link;
    if (!ensure_once()) {
        return ERR_INIT;
    }
    Locked lock(l.open_mu);
    if (l.fd.load() >= 0) {
        return 0;
    }
    const char *path = mcu_tty_path();
    int fd = open_tty(path, MCU_BAUD, 8, 'N', 1);
    if (fd < 0) {
        LINK_TRACE(mcu_trace::LVL_ERR, "mcu link: cannot open %s: %s\n", path, errno2str(fd));
        return fd;
    }
    // Non-blocking: writers wait in poll with a time-out, the receiver never blocks in read.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        return ERR_TTY_SET;
    }
    ring_clear();
    l.overflow.store(0);
    // Before the receiver runs, so that every package is judged against this run's session.
    l.session.store(new_session());
    l.revision.store(0);
    drain_efd(l.data_efd);
    l.fd.store(fd);
    if (!start_receiver()) {
        Locked wlock(l.write_mu);
        l.fd.store(-1);
        close(fd);
        return ERR_INIT;
    }
    LINK_TRACE(mcu_trace::LVL_INFO, "mcu link: %s open, session 0x%08x\n", path, l.session.load());
    return 0;
}

int close_uart(void) {
    Link &l = s_link;
    Locked lock(l.open_mu);
    if (l.fd.load() < 0) {
        return 0;
    }
    if (l.rx_running.load() && l.owner == getpid()) {
        signal_efd(l.stop_efd);
        pthread_join(l.rx_thread, nullptr);
    }
    l.rx_running.store(false);
    Locked wlock(l.write_mu);
    close(l.fd.exchange(-1));
    return 0;
}

int sent_package(const void *items, int bytes, int wait) {
    pthread_testcancel();
    return send_items(static_cast<const uint8_t *>(items), bytes, wait);
}

int sent_cmd(uint8_t id, uint8_t len, const void *payload, int wait) {
    if (len > 0 && payload == nullptr) {
        return ERR_PARA;
    }
    uint8_t item[MCU_ITEM_HEAD_LEN + MCU_ITEM_PAYLOAD_MAX];
    item[0] = id;
    item[1] = len;
    if (len > 0) {
        std::memcpy(item + MCU_ITEM_HEAD_LEN, payload, len);
    }
    return sent_package(item, MCU_ITEM_HEAD_LEN + len, wait);
}

int sent_basic_cmd(uint8_t id, uint8_t len, const void *payload) {
    return sent_cmd(id, len, payload, 0);
}

int src2package(const void *items, int bytes, void *out) {
    if (bytes < 0 || (bytes > 0 && items == nullptr) || out == nullptr) {
        return ERR_PARA;
    }
    if (bytes > mcu_codec::PKG_ITEMS_MAX) {
        return ERR_OVER_SIZE;
    }
    Link &l = s_link;
    uint8_t index;
    {
        Locked lock(l.write_mu);
        l.last_index = mcu_codec::next_index(l.last_index);
        index = l.last_index;
    }
    return mcu_codec::encode_frame(0, index, static_cast<const uint8_t *>(items), bytes,
                                   static_cast<uint8_t *>(out), mcu_codec::framed_max(bytes));
}

int sent_raw(const void *framed, int count) {
    if (count < 0 || (count > 0 && framed == nullptr)) {
        return ERR_PARA;
    }
    Link &l = s_link;
    Locked lock(l.write_mu);
    int fd = l.fd.load();
    if (fd < 0) {
        return ERR_NO_INIT;
    }
    return write_all(fd, static_cast<const uint8_t *>(framed), count);
}

int get_package(uint8_t *buf, int size) {
    pthread_testcancel();
    if (buf == nullptr || size <= 0) {
        return ERR_PARA;
    }
    Link &l = s_link;
    bool have_efd = ensure_once();
    uint64_t deadline = GetCurTimeMs() + mcu_link::RX_POLL_MS;
    for (;;) {
        int n = ring_take(buf, size);
        if (n != 0) {
            t_foreign_answer = n > 0 && foreign_answer(buf, n);
            return n;
        }
        int left = remaining_ms(deadline);
        if (left == 0) {
            return l.fd.load() >= 0 ? 0 : ERR_NO_INIT;
        }
        // Also a closed link waits here, so a reader that loops on errors does not spin.
        pollfd ready = {l.data_efd, POLLIN, 0};
        poll(&ready, have_efd ? 1 : 0, left);
        if (have_efd) {
            drain_efd(l.data_efd);
        }
    }
}

int get_next(uint8_t **cursor, int *remaining, uint8_t **payload, int *len) {
    if (cursor == nullptr || remaining == nullptr || payload == nullptr || len == nullptr) {
        return ERR_PARA;
    }
    if (*remaining <= 0) {
        *remaining = 0;
        return 0;
    }
    if (*cursor == nullptr) {
        return ERR_PARA;
    }
    const uint8_t *c = *cursor;
    const uint8_t *p = nullptr;
    int id = mcu_codec::next_item(&c, remaining, &p, len);
    if (id < 0) {
        return ERR_LOST_DATA;
    }
    if (id > 0) {
        // The caller owns the buffer; the cursor only ever points into it.
        *cursor = const_cast<uint8_t *>(c);
        *payload = const_cast<uint8_t *>(p);
    }
    return id;
}

int sent_answer(uint8_t index) {
    if (index == 0) {
        return ERR_PARA;
    }
    const uint8_t item[] = {COMM_ANSWER_ID, sizeof(Answer_st), index};
    uint8_t own = 0;
    return mcu_link::transmit(0, item, sizeof(item), &own);
}

int deal_answer(uint8_t index) {
    if (t_foreign_answer) {
        LINK_TRACE(mcu_trace::LVL_WARN, "mcu link: answer to %u of another session dropped\n",
                   index);
        return ERR_PACKAGE_NOT_FOUND;
    }
    int expected = index;
    if (index != 0 && s_link.wait_index.compare_exchange_strong(expected, -1)) {
        signal_efd(s_link.answer_efd);
        return 0;
    }
    return ERR_PACKAGE_NOT_FOUND;
}

int mcu_link_revision(void) {
    return s_link.revision.load();
}

int isMcuMmapBufferFull(void) {
    return s_link.overflow.exchange(0, std::memory_order_relaxed);
}
