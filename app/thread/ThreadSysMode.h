#pragma once
// The system mode controller: one thread that carries out every mode change the AP asks of the
// MCU, one request at a time, and owns the AP's own shutdown.

#include "common_api/ApiPthread.h"
#include "data_parse.h"

#include <cstddef>

// Why a mode is requested; printed with each request, and REASON_TEST_IDLE selects the idle
// wait. A fixed underlying type: a request may carry any value.
enum SysModeReason_e : int {
    REASON_SINGLE_TEST = 0,
    REASON_TEST_IDLE,
    REASON_SHUTDOWN_KEY,
    REASON_SHUTDOWN_COMMAND,
    REASON_SHUTDOWN_BIT_FAC,
    REASON_SHUTDOWN_LOWPOWER,
    REASON_WAKEUP_KEY,
    REASON_WAKEUP_DOCK,
    REASON_WAKEUP_NET,
    REASON_MCU_BOOTUP,
    REASON_FAC_BIT,
};

// A mode request. mtype is long because the kernel's message header is; the record never
// leaves the process.
struct MsgSysModeCmd_st {
    long mtype; // MSG_TYPE_CMD
    SysMode_e eSetMode;
    SysModeReason_e eReason;
    int ack_magic; // 1: the requester waits for a MsgResult_st
};

// Message sizes given to msgsnd/msgrcv count the payload after mtype only.
constexpr size_t SYSMODE_CMD_PAYLOAD_SIZE =
    offsetof(MsgSysModeCmd_st, ack_magic) + sizeof(int) - offsetof(MsgSysModeCmd_st, eSetMode);
static_assert(SYSMODE_CMD_PAYLOAD_SIZE == 12);
static_assert(sizeof(SysMode_e) == 4 && sizeof(SysModeReason_e) == 4);
static_assert(offsetof(MsgSysModeCmd_st, eSetMode) == sizeof(long));
static_assert(offsetof(MsgSysModeCmd_st, eReason) == sizeof(long) + 4);
static_assert(offsetof(MsgSysModeCmd_st, ack_magic) == sizeof(long) + 8);

// Registry record "SysModeThread".
extern PidItem_st stPidItem_SysMode;

// Start hook: creates the request queue. -1 when no queue can be made.
int init_pthread_sysmode(void);
// Thread body: serves mode requests until the run ends or a waited-for request fails.
int thr_sysmode_fn(void);
// End hook: deletes the queue.
int exit_pthread_sysmode(void);

// Asks the controller for sysmode. need_result non-zero waits for the outcome: 0 on success,
// -1 or the controller's failure result otherwise (also -1 once the controller has ended).
// need_result 0 returns 0 once the request is queued.
int set_sysmode(SysMode_e sysmode, SysModeReason_e reason, int need_result);
// Sends CMD_SET_SYS_MODE_ID for sysmode and waits for the MCU's acknowledgement; sent_cmd's
// result (negative on failure).
int sent_sysmode_cmd(SysMode_e sysmode);
// Shuts the robot down: prompt, MCU shutdown command, system power-off, repeated until the
// process is ended. Returns -1 only when the run is ending.
int shutdown_fn(void);

// Report reader callbacks of the idle wait: a key or a dock-in wakes the MCU and ends the run.
void key_wakeup_fun(const Key_u *key, int size);
void dock_wakeup_fun(const Sensor_u *dock, int size);

// Logs why a mode was requested.
void PrintSysModeReason(SysModeReason_e reason);
