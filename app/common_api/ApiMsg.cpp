#include "common_api/ApiMsg.h"

#include "common_api/ApiLog.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

static constexpr const char *DEV_RANDOM_PATH = "/dev/random";
static constexpr int MSG_KEY_MIN = 0xFF;
static constexpr int MSG_KEY_MAX = 0x0FFFFFFF;
static constexpr int CREATE_MSG_ATTEMPTS = 3;
static constexpr int MSG_QUEUE_MODE = 0600;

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
    int64_t span = static_cast<int64_t>(max) - min + 1;
    *value = static_cast<int>(min + static_cast<int64_t>(v) % span);
    return RANDOM_OK;
}

int random_number(int min, int max) {
    if (!(max > min)) {
        stop("max > min", __func__, __LINE__);
    }
    int value = 0;
    switch (try_random_number(min, max, &value)) {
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
static std::atomic<int> s_live_queues[MSG_QUEUES_KEPT];
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

static void remember_queue(int msgid) {
    for (std::atomic<int> &slot : s_live_queues) {
        int expected = 0;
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
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

int create_msg(void) {
    for (int attempt = 0; attempt < CREATE_MSG_ATTEMPTS; attempt++) {
        int key = 0;
        if (try_random_number(MSG_KEY_MIN, MSG_KEY_MAX, &key) != RANDOM_OK) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:no random key for a message queue\n", __func__, __LINE__);
            return -1;
        }
        int id = msgget(static_cast<key_t>(key), IPC_CREAT | IPC_EXCL | MSG_QUEUE_MODE);
        if (id > 0) {
            remember_queue(id);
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
    forget_queue(msgid);
    msgctl(msgid, IPC_RMID, nullptr);
}

void del_all_msg(void) {
    for (std::atomic<int> &slot : s_live_queues) {
        const int msgid = slot.exchange(0);
        if (msgid > 0) {
            msgctl(msgid, IPC_RMID, nullptr);
        }
    }
}
