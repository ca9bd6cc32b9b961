#include "thread/ThreadSysMode.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiMsg.h"
#include "common_api/ApiProcess.h"
#include "common_mcu.h"
#include "thread/ThreadAudio.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/msg.h>
#include <unistd.h>

PidItem_st stPidItem_SysMode = {
    .name = "SysModeThread",
    .eThreadType = PthreadType_SYSMODE,
    .init_func = init_pthread_sysmode,
    .thread_func = thr_sysmode_fn,
    .exit_func = exit_pthread_sysmode,
};

namespace {

constexpr const char *POWER_OFF_WAV = "/opt/korvanel/resources/sounds/POWER_OFF.wav";
constexpr int POWER_OFF_VOLUME = 100;
constexpr const char *POWER_OFF_COMMAND = "shutdown -h now";

// How long the controller watches the MCU's mode reports for the requested mode.
constexpr uint64_t MODE_WAIT_MS = 200;
constexpr unsigned MODE_POLL_MS = 10;
// Modes below this are ordinary modes; above it the MCU reports boot reasons.
constexpr int ORDINARY_MODE_LIMIT = 0x20;
constexpr int IDLE_KEY_TIMEOUT_MS = 20;
constexpr unsigned SHUTDOWN_RETRY_MS = 100;
constexpr unsigned SHUTDOWN_SETTLE_MS = 500;
constexpr unsigned SHUTDOWN_REPEAT_MS = 2000;
constexpr unsigned SLEEP_SLICE_MS = 10;
constexpr unsigned REPLY_POLL_MS = 10;

std::atomic<int> s_SysModeMsgId{0};
// Set when the controller thread has stopped serving requests; nothing answers after that.
std::atomic<bool> s_SysModeEnded{false};
// The wake-up a report reader callback asks of the running idle wait; 0 while none.
std::atomic<int> s_IdleWake{0};

pthread_mutex_t kv_sysmode_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds kv_sysmode_lock for one request; released on every way out, a cancellation included.
class SysModeLock {
  public:
    SysModeLock() { pthread_mutex_lock(&kv_sysmode_lock); }
    ~SysModeLock() { pthread_mutex_unlock(&kv_sysmode_lock); }
    SysModeLock(const SysModeLock &) = delete;
    SysModeLock &operator=(const SysModeLock &) = delete;
};

// Marks the controller as ended however its body is left, a cancellation included.
class EndedMark {
  public:
    EndedMark() = default;
    ~EndedMark() { s_SysModeEnded.store(true); }
    EndedMark(const EndedMark &) = delete;
    EndedMark &operator=(const EndedMark &) = delete;
};

struct ReasonText_st {
    SysModeReason_e reason;
    const char *text;
};

// A dock wake-up has no text of its own and is printed as unknown.
const ReasonText_st s_ReasonTexts[] = {
    {.reason = REASON_SINGLE_TEST, .text = "\tReason: single test\n"},
    {.reason = REASON_TEST_IDLE, .text = "\tReason: test idle\n"},
    {.reason = REASON_SHUTDOWN_KEY, .text = "\tReason: shutdown key\n"},
    {.reason = REASON_SHUTDOWN_COMMAND, .text = "\tReason: shutdown command\n"},
    {.reason = REASON_SHUTDOWN_BIT_FAC, .text = "\tReason: shutdown bit fac\n"},
    {.reason = REASON_SHUTDOWN_LOWPOWER, .text = "\tReason: shutdown lowpower\n"},
    {.reason = REASON_WAKEUP_KEY, .text = "\tReason: wakeup key\n"},
    {.reason = REASON_WAKEUP_NET, .text = "\tReason: wakeup net\n"},
    {.reason = REASON_MCU_BOOTUP, .text = "\tReason: mcu bootup\n"},
    {.reason = REASON_FAC_BIT, .text = "\tReason: fac bit test\n"},
};

// Sleeps ms in slices, returning early once the run ends.
void nap_ms(unsigned ms) {
    for (unsigned slept = 0; slept < ms && g_exit_process.load() == 0; slept += SLEEP_SLICE_MS) {
        usleep(SLEEP_SLICE_MS * 1000);
    }
}

void send_reply(int msgid, int ack_magic, int result) {
    MsgResult_st reply = {.mtype = MSG_TYPE_RESULT, .ack_magic = ack_magic, .result = result};
    while (msgsnd(msgid, &reply, MSG_RESULT_PAYLOAD_SIZE, 0) != 0) {
        if (errno != EINTR) {
            APP_LOG(LOG_LVL_ERR, "%s:msgsnd fail:%s\n", __func__, strerror(errno));
            return;
        }
    }
}

// 0 once the request is queued, -1 when nothing would ever take it.
int send_request(int msgid, const MsgSysModeCmd_st &msg, int flags) {
    // Unread requests would only fill the queue.
    if (s_SysModeEnded.load()) {
        APP_LOG(LOG_LVL_ERR, "%s:sysmode thread has exited\n", __func__);
        return -1;
    }
    while (msgsnd(msgid, &msg, SYSMODE_CMD_PAYLOAD_SIZE, flags) != 0) {
        if (errno != EINTR) {
            APP_LOG(LOG_LVL_ERR, "%s:msgsnd fail:%s\n", __func__, strerror(errno));
            return -1;
        }
    }
    return 0;
}

// Waits for the controller's reply. The wait also ends, with -1, once the controller has
// stopped serving: a reply it sent before stopping is still taken.
int wait_reply(int msgid, MsgResult_st *reply) {
    for (;;) {
        const bool ended = s_SysModeEnded.load();
        if (msgrcv(msgid, reply, MSG_RESULT_PAYLOAD_SIZE, MSG_TYPE_RESULT, IPC_NOWAIT) >= 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != ENOMSG) {
            APP_LOG(LOG_LVL_ERR, "%s:msgrcv fail:%s\n", __func__, strerror(errno));
            return -1;
        }
        if (ended) {
            APP_LOG(LOG_LVL_ERR, "%s:sysmode thread has exited\n", __func__);
            return -1;
        }
        usleep(REPLY_POLL_MS * 1000);
    }
}

// A reply nobody took (its requester was cancelled) must not answer the next request.
void drop_stale_replies(int msgid) {
    MsgResult_st stale = {};
    while (msgrcv(msgid, &stale, MSG_RESULT_PAYLOAD_SIZE, MSG_TYPE_RESULT, IPC_NOWAIT) >= 0) {
    }
}

// Moves the MCU to mode. A REASON_TEST_IDLE request ends in normal mode when the idle wait
// ends with a wake-up; *watched then names the mode whose report confirms the request.
// 0, or -1 / the library's code on failure.
int change_mode(SysMode_e mode, SysModeReason_e reason, SysMode_e *watched);

// Console wait while the MCU idles for a test: ends on "q" (the run ends), on any other key (a
// network wake-up), on a key or dock wake-up reported by the reader's callbacks, or when the
// run ends. result is the outcome of the idle command; returns the outcome of the request.
int idle_wait(int result, SysMode_e *watched) {
    s_IdleWake.store(0);
    set_key_cb(key_wakeup_fun);
    set_dock_cb(dock_wakeup_fun);
    bool net_wakeup = false;
    for (;;) {
        if (g_exit_process.load() != 0 || s_IdleWake.load() != 0) {
            break;
        }
        const char key = GetPressedKey(IDLE_KEY_TIMEOUT_MS);
        if (key == 'q' || key == 'Q') {
            APP_LOG(LOG_LVL_NOTICE, "%s:%d:exit process\n", __func__, __LINE__);
            g_exit_process.store(1);
            break;
        }
        if (key != 0) {
            net_wakeup = true;
            break;
        }
    }
    set_key_cb(nullptr);
    set_dock_cb(nullptr);

    // The callbacks only ask: the wake-up needs the reader free to take the MCU's answer, and
    // the run may end only after it.
    const int wake = s_IdleWake.exchange(0);
    if (wake != 0) {
        const auto reason = static_cast<SysModeReason_e>(wake);
        PrintSysModeReason(reason);
        *watched = SYS_MODE_NORMAL;
        result = change_mode(SYS_MODE_NORMAL, reason, watched);
        if (reason == REASON_WAKEUP_KEY) {
            APP_LOG(LOG_LVL_NOTICE, "%s:%d:exit process\n", __func__, __LINE__);
        }
        g_exit_process.store(1);
        return result;
    }
    if (net_wakeup) {
        APP_LOG(LOG_LVL_NOTICE, "Reason: wakeup net\n");
        *watched = SYS_MODE_NORMAL;
        if (mcu_wakeup() < 0) {
            result = -1;
            APP_LOG(LOG_LVL_ERR, "ERROR:set mcu wakeup mode faild\n");
        } else {
            result = 0;
            APP_LOG(LOG_LVL_NOTICE, "set mcu wakeup mode OK\n");
        }
    }
    return result;
}

int change_mode(SysMode_e mode, SysModeReason_e reason, SysMode_e *watched) {
    if (mode == g_eSysMode_MCU.load()) {
        APP_LOG(LOG_LVL_NOTICE, "%s:%d:mcu is already 0x%x mode\n", __func__, __LINE__, mode);
        // The idle test is its wait for a wake-up, whatever mode the MCU was left in.
        return reason == REASON_TEST_IDLE ? idle_wait(0, watched) : 0;
    }
    int result = 0;
    switch (mode) {
    case SYS_MODE_NORMAL:
        if (mcu_wakeup() < 0) {
            result = -1;
            APP_LOG(LOG_LVL_ERR, "ERROR:set mcu normal faild\n");
        } else {
            APP_LOG(LOG_LVL_NOTICE, "set mcu wakeup normal OK\n");
        }
        break;
    case SYS_MODE_IDLE: {
        const int ret = mcu_idle();
        if (ret < 0) {
            result = -1;
            APP_LOG(LOG_LVL_ERR, "ERROR:set mcu idle error:%s\n", errno2str(ret));
        } else {
            APP_LOG(LOG_LVL_NOTICE, "set mcu idle OK\n");
        }
        if (reason == REASON_TEST_IDLE) {
            result = idle_wait(result, watched);
        }
        break;
    }
    case SYS_MODE_FACTORY:
    case SYS_MODE_APP_TEST:
        result = sent_sysmode_cmd(mode);
        if (result < 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:sent_sysmode_cmd fail, ret=%d\n", __func__, __LINE__,
                    result);
        }
        break;
    case SYS_MODE_SHUTDOWN:
        result = shutdown_fn();
        break;
    default:
        result = -1;
        APP_LOG(LOG_LVL_ERR, "%s:%d:invalid args:0x%x\n", __func__, __LINE__, mode);
        break;
    }
    return result;
}

// Watches the reported mode for up to MODE_WAIT_MS after since_ms; 0 once it is the mode asked
// for (any ordinary mode will do for normal), else -1.
int wait_mode_report(SysMode_e mode, uint64_t since_ms) {
    for (;;) {
        const SysMode_e now = g_eSysMode_MCU.load();
        if (now == mode) {
            return 0;
        }
        if (mode == SYS_MODE_NORMAL && now < ORDINARY_MODE_LIMIT) {
            APP_LOG(LOG_LVL_WARN,
                    "%s:%d:FIXME: mcu mode is 0x%x, should 0x%x, but now we ignore it\n", __func__,
                    __LINE__, now, SYS_MODE_NORMAL);
            return 0;
        }
        if (GetCurTimeMs() >= since_ms + MODE_WAIT_MS) {
            return -1;
        }
        usleep(MODE_POLL_MS * 1000);
    }
}

} // namespace

void PrintSysModeReason(SysModeReason_e reason) {
    for (const ReasonText_st &row : s_ReasonTexts) {
        if (row.reason == reason) {
            APP_LOG(LOG_LVL_NOTICE, "%s", row.text);
            return;
        }
    }
    APP_LOG(LOG_LVL_ERR, "\tReason: Unknown\n");
}

int init_pthread_sysmode(void) {
    stPidItem_SysMode.Status.store(PthreadStatus_INIT);
    APP_LOG(LOG_LVL_INFO, "%s\n", __func__);
    const int msgid = create_msg();
    if (msgid < 1) {
        stPidItem_SysMode.Status.store(PthreadStatus_INIT_ERROR);
        APP_LOG(LOG_LVL_ERR, "%s:%d:create_msg fail ret=%d\n", __func__, __LINE__, msgid);
        return -1;
    }
    // kv_sysmode_lock is statically initialised: a requester of an earlier queue may still be
    // on its way out of it.
    s_SysModeEnded.store(false);
    s_SysModeMsgId.store(msgid);
    return 0;
}

int exit_pthread_sysmode(void) {
    const int msgid = s_SysModeMsgId.exchange(0);
    if (msgid > 0) {
        del_msg(msgid);
    }
    return 0;
}

int thr_sysmode_fn(void) {
    APP_LOG(LOG_LVL_INFO, "%s:\n", __func__);
    EndedMark ended;
    const int msgid = s_SysModeMsgId.load();
    if (msgid < 1) {
        stPidItem_SysMode.Status.store(PthreadStatus_INIT_ERROR);
        APP_LOG(LOG_LVL_ERR, "%s:%d:exit\n", __func__, __LINE__);
        return -1;
    }
    stPidItem_SysMode.Status.store(PthreadStatus_READY);
    while (g_exit_process.load() == 0) {
        APP_LOG(LOG_LVL_INFO, "%s:%d:task wait...\n", __func__, __LINE__);
        MsgSysModeCmd_st msg = {};
        if (msgrcv(msgid, &msg, SYSMODE_CMD_PAYLOAD_SIZE, MSG_TYPE_CMD, MSG_NOERROR) < 0) {
            if (errno == EINTR) {
                continue;
            }
            APP_LOG(LOG_LVL_ERR, "%s:%d:msgrcv fail:%s\n", __func__, __LINE__, strerror(errno));
            return -1;
        }
        PrintSysModeReason(msg.eReason);
        SysMode_e watched = msg.eSetMode;
        int result = change_mode(msg.eSetMode, msg.eReason, &watched);
        const uint64_t done_ms = GetCurTimeMs();
        if (msg.ack_magic == 0) {
            continue;
        }
        if (result != 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:fail to set mode 0x%x\n", __func__, __LINE__, msg.eSetMode);
            send_reply(msgid, msg.ack_magic, result);
            return result;
        }
        APP_LOG(LOG_LVL_INFO, "%s:%d:wait mcu result,mcu mode now is 0x%x, SetMode=0x%x\n",
                __func__, __LINE__, g_eSysMode_MCU.load(), watched);
        result = wait_mode_report(watched, done_ms);
        APP_LOG(LOG_LVL_INFO, "%s:%d:wait mcu result over,result_=%d,mcu mode now is 0x%x\n",
                __func__, __LINE__, result, g_eSysMode_MCU.load());
        send_reply(msgid, msg.ack_magic, result);
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:exited\n", __func__);
    return 0;
}

int set_sysmode(SysMode_e sysmode, SysModeReason_e reason, int need_result) {
    APP_LOG(LOG_LVL_INFO, "%s:%d:sysmode=0x%x,reason=%d,need_result=%d\n", __func__, __LINE__,
            sysmode, reason, need_result);
    const int msgid = s_SysModeMsgId.load();
    if (msgid < 1) {
        APP_LOG(LOG_LVL_ERR, "%s:sysmode has not init\n", __func__);
        return -1;
    }
    MsgSysModeCmd_st msg = {
        .mtype = MSG_TYPE_CMD,
        .eSetMode = sysmode,
        .eReason = reason,
        .ack_magic = need_result != 0 ? 1 : 0,
    };
    if (msg.ack_magic == 0) {
        // One message needs no lock: the lock pairs a requester with its reply, and the report
        // reader must not wait behind a request that lasts (idle test, shutdown).
        return send_request(msgid, msg, IPC_NOWAIT);
    }
    SysModeLock lock;
    drop_stale_replies(msgid);
    if (send_request(msgid, msg, 0) != 0) {
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:wait for result\n", __func__, __LINE__);
    MsgResult_st reply = {};
    if (wait_reply(msgid, &reply) != 0) {
        return -1;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:get result=%d\n", __func__, __LINE__, reply.result);
    return reply.result;
}

int sent_sysmode_cmd(SysMode_e sysmode) {
    SysMode_st cmd = {};
    memcpy(cmd.au8Magic, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN);
    cmd.u8Mode = static_cast<uint8_t>(sysmode);
    return sent_cmd(CMD_SET_SYS_MODE_ID, sizeof(cmd), &cmd, 1);
}

int shutdown_fn(void) {
    APP_LOG(LOG_LVL_NOTICE, "will be shutdown now\n");
    play_wav_file(POWER_OFF_WAV, POWER_OFF_VOLUME, SPEAKER_PLAY_WAIT_PLAY_OVER);
    APP_LOG(LOG_LVL_NOTICE, "%s:set g_eSysMode_AP=0x%d\n", __func__, g_eSysMode_AP.load());
    // The power-off is repeated until the system ends this process.
    while (g_exit_process.load() == 0) {
        if (sent_sysmode_cmd(SYS_MODE_SHUTDOWN) < 0) {
            APP_LOG(LOG_LVL_ERR, "sent shutdown cmd failed\n");
            nap_ms(SHUTDOWN_RETRY_MS);
            continue;
        }
        APP_LOG(LOG_LVL_NOTICE, "sent shutdown cmd acked,\nnow shutdown ap\n");
        nap_ms(SHUTDOWN_SETTLE_MS);
        if (run_shell(POWER_OFF_COMMAND) != 0) {
            APP_LOG(LOG_LVL_ERR, "%s:%d:%s fail\n", __func__, __LINE__, POWER_OFF_COMMAND);
        }
        nap_ms(SHUTDOWN_REPEAT_MS);
    }
    return -1;
}

void key_wakeup_fun(const Key_u *key, int size) {
    if (key == nullptr || size < static_cast<int>(sizeof(Key_u)) || key->stKey.b6Val == 0) {
        return;
    }
    set_key_cb(nullptr);
    s_IdleWake.store(REASON_WAKEUP_KEY);
}

void dock_wakeup_fun(const Sensor_u *dock, int size) {
    if (dock == nullptr || size < static_cast<int>(sizeof(Sensor_u)) ||
        dock->u16Val != STATUS_DOCK_IN) {
        return;
    }
    set_dock_cb(nullptr);
    s_IdleWake.store(REASON_WAKEUP_DOCK);
}
