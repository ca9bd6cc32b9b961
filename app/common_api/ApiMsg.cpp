/*
 * Makes private System V message queues under random keys read from /dev/random, and keeps track
 * of them in two places. The first is a fixed table of atomic slots that a signal handler can
 * empty. The second is a locked owner file that outlives the run. create_msg draws a key, creates
 * the queue, puts its id in a slot and appends an "<id> <key> <pid>" record. del_msg and
 * del_all_msg clear slots and remove queues. record_msg_owner adds records under the current pid.
 * sweep_orphan_msg removes queues whose recorded owners have all ended and rewrites the file with
 * the records still owned.
 */
#include "common_api/ApiMsg.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProcess.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

static constexpr const char *DEV_RANDOM_PATH = "/dev/random";
static constexpr int MSG_KEY_MIN = 0xFF;
static constexpr int MSG_KEY_MAX = 0x0FFFFFFF;
static constexpr int CREATE_MSG_ATTEMPTS = 3;
static constexpr int MSG_QUEUE_MODE = 0600;
// One line "<id> <key> <owner pid>" per queue made; /tmp where the system has no /run.
static constexpr const char *OWNER_FILE_PATH = "/run/mcu_probe.queues";
static constexpr const char *OWNER_FILE_FALLBACK_PATH = "/tmp/mcu_probe.queues";
static constexpr mode_t OWNER_FILE_MODE = 0600;
static constexpr size_t OWNER_LINE_SIZE = 64;

// Opened on first use and kept for the life of the process.
static std::atomic<int> dev_random_fd{-1};

enum RandomResult {
    RANDOM_OK = 0,
    RANDOM_NO_DEVICE = -1,
    RANDOM_NO_DATA = -2,
};

// Stops the program like a failed assertion, also in builds without assertions.
[[noreturn]] static void stop(const char *text, const char *func, int line) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, line, func, text);
    abort();
}

// Opens /dev/random lazily; the descriptor is then shared by every caller and never closed.
static int random_fd() {
    int fd = dev_random_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        return fd;
    }
    fd = open(DEV_RANDOM_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:open %s fail:%s\n", __func__, __LINE__, DEV_RANDOM_PATH,
                strerror(errno));
        return -1;
    }
    // Several threads may open at once: the compare-exchange installs only one descriptor, and a
    // loser closes its own and uses the winner's.
    int expected = -1;
    if (!dev_random_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
        close(fd); // another thread opened it first
        fd = expected;
    }
    return fd;
}

// random_number without the stops: a RandomResult, the number in *value on RANDOM_OK.
static int try_random_number(int min, int max, int *value) {
    int fd = random_fd();
    if (fd < 0) {
        return RANDOM_NO_DEVICE;
    }
    uint32_t v = 0;
    auto *bytes = reinterpret_cast<unsigned char *>(&v);
    size_t got = 0;
    // Loops over short reads and retries on EINTR; end of file or any other error yields
    // RANDOM_NO_DATA.
    while (got < sizeof(v)) {
        ssize_t n = read(fd, bytes + got, sizeof(v) - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:read %s fail:%s\n", __func__, __LINE__, DEV_RANDOM_PATH,
                    n == 0 ? "end of file" : strerror(errno));
            return RANDOM_NO_DATA;
        }
        got += static_cast<size_t>(n);
    }
    // The span is computed in 64 bits so max - min + 1 cannot overflow int; e.g. min 1, max 6, v
    // 20 gives span 6, 20 % 6 = 2, value 3.
    int64_t span = static_cast<int64_t>(max) - min + 1;
    *value = static_cast<int>(min + static_cast<int64_t>(v) % span);
    return RANDOM_OK;
}

int random_number(int min, int max) {
    // Equal bounds are refused as well as reversed ones.
    if (!(max > min)) {
        stop("max > min", __func__, __LINE__);
    }
    int value = 0;
    switch (try_random_number(min, max, &value)) {
    // The cases need no break because stop never returns.
    case RANDOM_NO_DEVICE:
        stop("dev_random_fd > 0", __func__, __LINE__);
    case RANDOM_NO_DATA:
        stop("nread_>0", __func__, __LINE__);
    default:
        return value;
    }
}

// Every queue this process made and has not removed, so that an ending that cannot take the
// orderly way out (a second signal) still removes them: queues outlive the process otherwise.
static constexpr int MSG_QUEUES_KEPT = 16;
// A slot holding 0 is free, so id 0 is never stored; create_msg removes such a queue instead.
static std::atomic<int> s_live_queues[MSG_QUEUES_KEPT];
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

static void remember_queue(int msgid) {
    for (std::atomic<int> &slot : s_live_queues) {
        int expected = 0;
        // The compare-exchange lets concurrent callers take distinct free slots; when all 16 are
        // taken the queue still works but del_all_msg will not remove it.
        if (slot.compare_exchange_strong(expected, msgid)) {
            return;
        }
    }
    APP_LOG(LOG_LVL_ERR, "%s:%d:more than %d queues; queue %d is not tracked\n", __func__, __LINE__,
            MSG_QUEUES_KEPT, msgid);
}

static void forget_queue(int msgid) {
    for (std::atomic<int> &slot : s_live_queues) {
        int expected = msgid;
        // Clears only the first slot holding msgid; an untracked id leaves the table unchanged.
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

// The owner file, opened and locked; -1 when there is none.
static int lock_owner_file() {
    // O_APPEND puts each record at the end even when several processes write.
    int fd = open(OWNER_FILE_PATH, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, OWNER_FILE_MODE);
    if (fd < 0) {
        fd = open(OWNER_FILE_FALLBACK_PATH, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
                  OWNER_FILE_MODE);
    }
    // Blocks until the exclusive lock is held; closing the descriptor releases it. When neither
    // path opens, the -1 falls through.
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void append_owner(int fd, int msgid) {
    msqid_ds info{};
    // A queue that is already gone is not recorded; IPC_STAT supplies its key.
    if (msgctl(msgid, IPC_STAT, &info) != 0) {
        return;
    }
    char line[OWNER_LINE_SIZE];
    const int len = snprintf(line, sizeof(line), "%d %ld %ld\n", msgid,
                             static_cast<long>(info.msg_perm.__key), static_cast<long>(getpid()));
    if (write(fd, line, static_cast<size_t>(len)) != len) {
        APP_LOG(LOG_LVL_WARN, "%s:%d:queue %d not recorded\n", __func__, __LINE__, msgid);
    }
}

void record_msg_owner(void) {
    const int fd = lock_owner_file();
    if (fd < 0) {
        return;
    }
    for (std::atomic<int> &slot : s_live_queues) {
        const int msgid = slot.load();
        if (msgid > 0) {
            append_owner(fd, msgid);
        }
    }
    close(fd);
}

void sweep_orphan_msg(void) {
    const int fd = lock_owner_file();
    if (fd < 0) {
        return;
    }
    std::string text;
    char chunk[512];
    ssize_t got;
    // Reads at explicit offsets from 0 until end of file, so the descriptor's position does not
    // matter.
    while ((got = pread(fd, chunk, sizeof(chunk), static_cast<off_t>(text.size()))) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    struct Record {
        int msgid;
        long key;
        long owner;
    };
    std::vector<Record> records;
    std::set<int> owned; // queues with a live owner
    // Lines that do not parse as three numbers are dropped; a last line without a newline is still
    // read.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        Record r{};
        if (sscanf(text.substr(at, end - at).c_str(), "%d %ld %ld", &r.msgid, &r.key, &r.owner) ==
            3) {
            records.push_back(r);
            // A queue counts as owned when any of its records names a live process; e.g. records
            // for pids 100 (ended) and 101 (alive) keep it.
            if (process_alive(static_cast<pid_t>(r.owner))) {
                owned.insert(r.msgid);
            }
        }
        at = end + 1;
    }
    std::string kept;
    std::set<int> seen;
    for (const Record &r : records) {
        msqid_ds info{};
        // The id may have been reused for another queue since: the key tells.
        if (msgctl(r.msgid, IPC_STAT, &info) != 0 ||
            static_cast<long>(info.msg_perm.__key) != r.key || !seen.insert(r.msgid).second) {
            continue;
        }
        if (owned.count(r.msgid) == 0) {
            APP_LOG(LOG_LVL_NOTICE, "%s:remove queue %d of ended run %ld\n", __func__, r.msgid,
                    r.owner);
            msgctl(r.msgid, IPC_RMID, nullptr);
            continue;
        }
        // Only the records of live owners are written back, so records of ended runs vanish.
        for (const Record &o : records) {
            if (o.msgid == r.msgid && process_alive(static_cast<pid_t>(o.owner))) {
                kept += std::to_string(o.msgid) + " " + std::to_string(o.key) + " " +
                        std::to_string(o.owner) + "\n";
            }
        }
    }
    // After truncation, O_APPEND writes land at offset 0; with nothing kept, the file is left
    // empty.
    if (ftruncate(fd, 0) == 0 && !kept.empty() &&
        write(fd, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size())) {
        APP_LOG(LOG_LVL_WARN, "%s:%d:queue records not kept\n", __func__, __LINE__);
    }
    close(fd);
}

int create_msg(void) {
    for (int attempt = 0; attempt < CREATE_MSG_ATTEMPTS; attempt++) {
        int key = 0;
        if (try_random_number(MSG_KEY_MIN, MSG_KEY_MAX, &key) != RANDOM_OK) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:no random key for a message queue\n", __func__, __LINE__);
            return -1;
        }
        // IPC_EXCL makes msgget fail rather than join an existing queue under the same key, and
        // the loop then tries a new key.
        int id = msgget(static_cast<key_t>(key), IPC_CREAT | IPC_EXCL | MSG_QUEUE_MODE);
        if (id > 0) {
            remember_queue(id);
            const int fd = lock_owner_file();
            if (fd >= 0) {
                append_owner(fd, id);
                close(fd);
            }
            return id;
        }
        // Id 0 reads as "no queue" to the callers, so that queue is dropped too.
        if (id == 0) {
            msgctl(id, IPC_RMID, nullptr);
        }
    }
    return -1;
}

void del_msg(int msgid) {
    // Forgetting first keeps del_all_msg from later removing an id the kernel may have given to
    // another queue.
    forget_queue(msgid);
    msgctl(msgid, IPC_RMID, nullptr);
}

void del_all_msg(void) {
    for (std::atomic<int> &slot : s_live_queues) {
        // exchange takes each id and clears its slot in one step, so no id is removed twice by
        // repeated or concurrent calls.
        const int msgid = slot.exchange(0);
        if (msgid > 0) {
            msgctl(msgid, IPC_RMID, nullptr);
        }
    }
}
