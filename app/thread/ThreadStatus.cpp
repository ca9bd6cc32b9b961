/*
 * A status console thread: each key chooses which MCU reports the report reader prints and asks
 * the MCU for fresh ones. thr_status_fn polls the console, looks the key up in STATUS_KEYS, passes
 * the row's mask to set_print_dev_switch, sends the row's requests, and may pause so the answer
 * prints before the next key. Keys outside the table turn all reports off, then show the version,
 * end the run on q/Q, or print the help. A typed space runs the current key again unless its row
 * acts once. The print-mask constants are checked at compile time against the PrtFlg_st layout,
 * except under clang.
 */
#include "thread/ThreadStatus.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiSwitch.h"
#include "common_mcu.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <bit>
#include <cstdint>
#include <cstdio>

#include <unistd.h>

// Only name, type and body are set; the record's other fields are value-initialized.
PidItem_st stPidItem_Status = {
    .name = "StatusThread",
    .eThreadType = PthreadType_STATUS,
    .thread_func = thr_status_fn,
};

namespace {

// Each loop pass waits at most this long for a key, so q/Q and a run ending elsewhere are seen
// within about 20 ms, plus any report wait.
constexpr int STATUS_KEY_TIMEOUT_MS = 20;
// Time for the MCU's answer to arrive and be printed before the next key is taken.
constexpr useconds_t STATUS_REPORT_WAIT_US = 500 * 1000;
// Size of each row's requests array; 'n' fills both slots, and a row listing more would not
// compile.
constexpr int STATUS_MAX_REQUESTS = 2;
// The current key after a key that acts once; a typed space repeats the current key instead.
constexpr char KEY_REPEAT = ' ';

// Shifts a 64-bit one, so bits above 31, such as 32 for PRT_GET_RTC, do not overflow an int shift.
constexpr uint64_t prt_bit(int bit) {
    return uint64_t{1} << bit;
}

// Print-mask bits, as laid out by PrtFlg_st.
constexpr uint64_t PRT_FREQ_WHEEL_CUR = prt_bit(0);
constexpr uint64_t PRT_FREQ_ODO = prt_bit(1);
constexpr uint64_t PRT_FREQ_WALL = prt_bit(2);
constexpr uint64_t PRT_FREQ_ULTRA = prt_bit(3);
constexpr uint64_t PRT_FREQ_MCU_TS = prt_bit(4);
constexpr uint64_t PRT_STATUS_BUMPER = prt_bit(8);
constexpr uint64_t PRT_STATUS_DROP = prt_bit(9);
constexpr uint64_t PRT_STATUS_DOCK = prt_bit(10);
constexpr uint64_t PRT_STATUS_CLIFF = prt_bit(11);
constexpr uint64_t PRT_STATUS_DUST = prt_bit(12);
constexpr uint64_t PRT_STATUS_CALI_INFO = prt_bit(13);
constexpr uint64_t PRT_STATUS_DEV_INFO = prt_bit(14);
constexpr uint64_t PRT_AUTO_MOTOR_SWEEP = prt_bit(17);
constexpr uint64_t PRT_AUTO_MOTOR_BRUSH = prt_bit(18);
constexpr uint64_t PRT_AUTO_MOTOR_FAN = prt_bit(19);
constexpr uint64_t PRT_AUTO_BAT_INFO = prt_bit(20);
constexpr uint64_t PRT_GET_SN = prt_bit(25);
constexpr uint64_t PRT_GET_PN = prt_bit(26);
constexpr uint64_t PRT_GET_GYRO_SELF_CAL = prt_bit(28);
constexpr uint64_t PRT_GET_TEST_INFO = prt_bit(29);
constexpr uint64_t PRT_GET_SECRET_CODE = prt_bit(30);
constexpr uint64_t PRT_GET_BOOT_VER = prt_bit(31);
constexpr uint64_t PRT_GET_RTC = prt_bit(32);

#if !defined(__clang__)
// Builds a PrtFlg_st with only the named field set, bit_casts it to uint64_t and asserts the
// result equals the mask, using the field name as the message; reordering PrtFlg_st then breaks
// the build instead of printing the wrong reports.
#define PRT_MASK_IS(mask, field)                                                                   \
    static_assert(                                                                                 \
        [] {                                                                                       \
            PrtFlg_st flg{};                                                                       \
            flg.field = 1;                                                                         \
            return std::bit_cast<uint64_t>(flg);                                                   \
        }() == (mask),                                                                             \
        #field)
PRT_MASK_IS(PRT_FREQ_WHEEL_CUR, bFreqWheelCur);
PRT_MASK_IS(PRT_FREQ_ODO, bFreqOdo);
PRT_MASK_IS(PRT_FREQ_WALL, bFreqWall);
PRT_MASK_IS(PRT_FREQ_ULTRA, bFreqUltra);
PRT_MASK_IS(PRT_FREQ_MCU_TS, bFreqMcuTs);
PRT_MASK_IS(PRT_STATUS_BUMPER, bStatusBumper);
PRT_MASK_IS(PRT_STATUS_DROP, bStatusDrop);
PRT_MASK_IS(PRT_STATUS_DOCK, bStatusDock);
PRT_MASK_IS(PRT_STATUS_CLIFF, bStatusCliff);
PRT_MASK_IS(PRT_STATUS_DUST, bStatusDust);
PRT_MASK_IS(PRT_STATUS_CALI_INFO, bStatusCaliInfo);
PRT_MASK_IS(PRT_STATUS_DEV_INFO, bStatusDevInfo);
PRT_MASK_IS(PRT_AUTO_MOTOR_SWEEP, bAutoMotorSweep);
PRT_MASK_IS(PRT_AUTO_MOTOR_BRUSH, bAutoMotorBrush);
PRT_MASK_IS(PRT_AUTO_MOTOR_FAN, bAutoMotorFan);
PRT_MASK_IS(PRT_AUTO_BAT_INFO, bAutoBatInfo);
PRT_MASK_IS(PRT_GET_SN, bGetSN);
PRT_MASK_IS(PRT_GET_PN, bGetPN);
PRT_MASK_IS(PRT_GET_GYRO_SELF_CAL, bGetGyroSelfCal);
PRT_MASK_IS(PRT_GET_TEST_INFO, bGetTestInfo);
PRT_MASK_IS(PRT_GET_SECRET_CODE, bGetSecretCode);
PRT_MASK_IS(PRT_GET_BOOT_VER, bGetBootVer);
PRT_MASK_IS(PRT_GET_RTC, bGetRtc);
#undef PRT_MASK_IS
#endif

// One key of the console: the reports it selects, the questions it asks the MCU, whether it
// waits for the answers, and whether it acts once only.
struct StatusKey_st {
    char key;
    uint64_t mask;
    // Only the first request_count entries are sent.
    uint8_t requests[STATUS_MAX_REQUESTS];
    // 0 for rows that only change printing (l, o, t, u, w); those rows send nothing and never
    // sleep.
    int request_count;
    // When set, the loop sleeps STATUS_REPORT_WAIT_US after sending the requests.
    bool wait_report;
    // When set, current goes back to KEY_REPEAT after one pass, so a following space does not send
    // the requests again.
    bool once;
};

// Fields a row leaves out are zero, so wait_report and once are false unless named. h, v and q/Q
// are not rows; they reach the branch after find_key.
constexpr StatusKey_st STATUS_KEYS[] = {
    {.key = 'a',
     .mask = PRT_STATUS_DUST,
     .requests = {CMD_GET_STATUS_DUSTIN_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'b',
     .mask = PRT_STATUS_BUMPER,
     .requests = {CMD_GET_STATUS_BUMPER_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'c',
     .mask = PRT_STATUS_CLIFF,
     .requests = {CMD_GET_STATUS_CLIFF_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'd',
     .mask = PRT_STATUS_DOCK,
     .requests = {CMD_GET_STATUS_DOCK_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'e',
     .mask = PRT_STATUS_DROP,
     .requests = {CMD_GET_STATUS_DROP_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'f',
     .mask = PRT_AUTO_MOTOR_FAN,
     .requests = {CMD_GET_MOTOR_FAN_INFO_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'g',
     .mask = PRT_GET_GYRO_SELF_CAL,
     .requests = {CMD_GET_GYRO_CLI_STAT_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'i',
     .mask = PRT_GET_TEST_INFO,
     .requests = {CMD_GET_TEST_INFO_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'j',
     .mask = PRT_STATUS_CALI_INFO,
     .requests = {COMM_CALI_INFO_ID},
     .request_count = 1,
     .once = true},
    {.key = 'k',
     .mask = PRT_GET_SECRET_CODE,
     .requests = {SPECIAL_SECRET_CODE_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'l', .mask = PRT_FREQ_WHEEL_CUR},
    {.key = 'm',
     .mask = PRT_AUTO_MOTOR_BRUSH,
     .requests = {CMD_GET_MOTOR_BRUSH_INFO_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'n',
     .mask = PRT_GET_SN | PRT_GET_PN,
     .requests = {CMD_GET_SN_ID, CMD_GET_PN_ID},
     .request_count = 2,
     .wait_report = true,
     .once = true},
    {.key = 'o', .mask = PRT_FREQ_ODO},
    {.key = 'p',
     .mask = PRT_AUTO_BAT_INFO,
     .requests = {CMD_GET_BAT_INFO_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 'r',
     .mask = PRT_STATUS_DEV_INFO,
     .requests = {CMD_GET_DEV_INFO_ID},
     .request_count = 1,
     .once = true},
    {.key = 's',
     .mask = PRT_AUTO_MOTOR_SWEEP,
     .requests = {CMD_GET_MOTOR_SWEEP_INFO_ID},
     .request_count = 1,
     .wait_report = true},
    {.key = 't', .mask = PRT_FREQ_MCU_TS},
    {.key = 'u', .mask = PRT_FREQ_ULTRA},
    {.key = 'w', .mask = PRT_FREQ_WALL},
    {.key = 'x',
     .mask = PRT_GET_BOOT_VER,
     .requests = {COMM_BOOT_VER_ID},
     .request_count = 1,
     .wait_report = true,
     .once = true},
    {.key = 'z',
     .mask = PRT_GET_RTC,
     .requests = {CMD_GET_RTC_ID},
     .request_count = 1,
     .wait_report = true,
     .once = true},
};

// Printed one entry per APP_LOG call, in this order.
constexpr const char *STATUS_HELP[] = {
    "\nsupport key contrl to get mcu status:\n",
    "    h        print help info\n",
    "    a        print dustin status\n",
    "    b        print bumper status\n",
    "    c        print cliff status\n",
    "    d        print dock status\n",
    "    e        print drop status\n",
    "    f        print fan info\n",
    "    g        print GyroSelfCal status\n",
    "    i        print TestInfo status\n",
    "    j        print CaliInfo\n",
    "    k        print secret code\n",
    "    l        print wheel info\n",
    "    m        print main brush info\n",
    "    n        print SN and PN\n",
    "    o        print odo and gyro status\n",
    "    p        print power status\n",
    "    r        print Dev Info\n",
    "    s        print sweep info\n",
    "    t        print mcu ts offset\n\n",
    "    u        print ultra distance\n",
    "    v        print mcu version and sys_mode\n",
    "    w        print wall distance\n",
    "    x        print bootloader Version\n",
    "    z        print mcu RTC\n",
    "    Z        set cur ap time to mcu RTC\n",
};

// Linear search returning the first row with this key, or nullptr for any key outside STATUS_KEYS,
// which the caller treats as an action key.
const StatusKey_st *find_key(char key) {
    for (const StatusKey_st &row : STATUS_KEYS) {
        if (row.key == key) {
            return &row;
        }
    }
    return nullptr;
}

// The reader prints exactly what the mask selects: a new selection replaces the previous one.
void select_reports(uint64_t mask) {
    // Zero-initialized before FullMask is set, so a mask of 0 switches every report off.
    PrtDevTypeMsk_un msk{};
    msk.FullMask = mask;
    set_print_dev_switch(msk);
}

void send_request(uint8_t id) {
    // Sends the id with no payload (length 0, nullptr). A failure is only logged; the caller still
    // sleeps and goes on.
    int ret = sent_cmd(id, 0, nullptr, 1);
    if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:sent cmd 0x%x error(%s)\n", __func__, __LINE__,
                static_cast<unsigned>(id), errno2str(ret));
    }
}

// Standard output is what a test station reads; the command log keeps the same as Result
// lines.
void print_version(void) {
    // Each value is loaded once, so every line printed below describes the same snapshot.
    FwInfo_st fw = g_stFwInfo.load();
    int mode = static_cast<int>(g_eSysMode_MCU.load());
    const char *full = FwInfo2Str(&fw);
    printf("FirwareVer:%s\n", full);
    LOG *cmd_log = g_LogCommand.load();
    if (cmd_log != nullptr) {
        WriteLog(cmd_log, __FILE__, __LINE__, LOG_LVL_DEV, "Result |\tFirwareVer:%s\n", full);
    }
    const char *single = FwInfo2SingleStr(&fw);
    printf("FirwareVer Single:%s\n", single);
    if (cmd_log != nullptr) {
        WriteLog(cmd_log, __FILE__, __LINE__, LOG_LVL_DEV, "Result |\tFirwareVer Single:%s\n",
                 single);
    }
    printf("MCU Mode=0x%x\n", static_cast<unsigned>(mode));
    if (cmd_log != nullptr) {
        WriteLog(cmd_log, __FILE__, __LINE__, LOG_LVL_DEV, "Result |\tMCU Mode=0x%x\n",
                 static_cast<unsigned>(mode));
    }
    // The extra line is printed only for MCU_LINK_REV_PLAIN.
    if (mcu_link_revision() == MCU_LINK_REV_PLAIN) {
        // Only an earlier MCU adds a line: the screen of a current one stays as stations know it.
        printf("MCU Link Revision=%d (no sessions, no reply tags)\n", MCU_LINK_REV_PLAIN);
    }
    fflush(stdout);
}

} // namespace

void print_get_help_info(void) {
    // The help must show at any console level; the level goes back afterwards.
    LOG *log = g_LogMcuProbe.load();
    // The level is read from the probe log when there is one, otherwise from uart_api_print_level;
    // it is raised only when the saved value is numerically below LOG_LVL_NOTICE.
    int saved = log != nullptr ? GetLogLevel(log) : uart_api_print_level.load();
    bool raise = saved < LOG_LVL_NOTICE;
    if (raise) {
        if (log != nullptr) {
            SetLogLevel(log, LOG_LVL_NOTICE);
        } else {
            uart_api_print_level.store(LOG_LVL_NOTICE);
        }
    }
    for (const char *line : STATUS_HELP) {
        APP_LOG(LOG_LVL_NOTICE, "%s", line);
    }
    // Restores the same target that was raised, using the value saved before the help was printed.
    if (raise) {
        if (log != nullptr) {
            SetLogLevel(log, saved);
        } else {
            uart_api_print_level.store(saved);
        }
    }
}

int thr_status_fn(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s begin\n", __func__);
    // The help appears once at start, before any key is read.
    print_get_help_info();
    enable_switch_all();

    // Starting at KEY_REPEAT makes the loop idle until a real key arrives.
    char current = KEY_REPEAT;
    uint64_t mask = 0;
    // The loop ends when g_exit_process becomes nonzero, whether set here by q/Q or elsewhere in
    // the process.
    while (g_exit_process.load() == 0) {
        char key = GetConsoleKey(STATUS_KEY_TIMEOUT_MS);
        if (key != KEY_REPEAT) {
            // Also a poll without a key: current becomes 0, so nothing repeats by itself.
            current = key;
            // A new key drops the previous selection, so mask ends up equal to that key's own row
            // mask.
            mask = 0;
        }
        if (current == 0 || current == KEY_REPEAT) {
            continue;
        }
        const StatusKey_st *row = find_key(current);
        if (row != nullptr) {
            // Example: 'n' gives mask = bit 25 | bit 26, sends CMD_GET_SN_ID then CMD_GET_PN_ID,
            // sleeps 500 ms, and sets current to KEY_REPEAT, so a following space does nothing.
            mask |= row->mask;
            select_reports(mask);
            for (int i = 0; i < row->request_count; i++) {
                send_request(row->requests[i]);
            }
            if (row->wait_report) {
                usleep(STATUS_REPORT_WAIT_US);
            }
            if (row->once) {
                current = KEY_REPEAT;
            }
            continue;
        }
        // Any key outside the table first switches all reports off.
        select_reports(0);
        if (current == 'v') {
            print_version();
        } else if (current == 'q' || current == 'Q') {
            g_exit_process.store(1);
        } else {
            // 'h' and every unknown key reach this branch.
            print_get_help_info();
        }
        // Action keys run once; a following space finds current at KEY_REPEAT and does nothing.
        current = KEY_REPEAT;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s exit\n", __func__);
    // The thread returns 0 on every exit path, including a q/Q key.
    return 0;
}
