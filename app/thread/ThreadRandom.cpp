#include "thread/ThreadRandom.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "uart_api.h"

#include <cstdint>
#include <cstdlib>

#include <unistd.h>

PidItem_st stPidItem_Random = {
    .name = "RandomThread",
    .eThreadType = PthreadType_RANDOM,
    .thread_func = thr_random_fn,
};

namespace {

constexpr int RANDOM_PACKAGE_MAX = 108;
constexpr int RANDOM_BUFFER_SIZE = 128;
static_assert(RANDOM_PACKAGE_MAX <= RANDOM_BUFFER_SIZE);
// Bytes are drawn from 1..254: never 0 and never 0xFF.
constexpr int RANDOM_BYTE_RANGE = 254;
// A random item must never look like a package-index item.
constexpr uint8_t RANDOM_BYTE_EXCLUDED = COMM_PKGINDEXITEM_ID;

constexpr int STATIC_FRAME_SIZE = 264;

// A fixed, well-formed item list of 94 bytes: motors stopped, LEDs off, a few switches and the
// common questions. Kept for replaying one known package by hand when a link misbehaves.
// clang-format off
constexpr uint8_t STATIC_ITEMS[] = {
    CMD_SET_MOTOR_WHEEL_SPD_ID, 12, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
    CMD_SET_MOTOR_FAN_SPD_ID, 2, 0, 0,
    CMD_SET_MOTOR_SWEEP_PARA_ID, 2, 0, 0,
    CMD_SET_MOTOR_BRUSH_PARA_ID, 2, 0, 0,
    CMD_SET_LED_MODE_ID, 6, LED_NONE, LED_TURNOFF, 0, 0, 0, 0,
    CMD_SET_LED_LEVEL_ID, 1, 50,
    COMM_HEART_BEAT_ID, 4, 0xFF, 0xFF, 0xFF, 0xFF,
    CMD_SET_DEBUG_ID, 4, 0, 0, 0, 0,
    CMD_SET_CHARGE_ID, 1, 1,
    CMD_GET_FW_INFO_ID, 0,
    CMD_GET_SYS_MODE_ID, 0,
    CMD_GET_ALL_STATUS_ID, 0,
    CMD_GET_SN_ID, 0,
    CMD_GET_BAT_INFO_ID, 0,
    CMD_GET_SWITCH_ENABLED_MASK_ID, 0,
    CMD_GET_TEST_INFO_ID, 0,
    CMD_GET_PN_ID, 0,
    CMD_GET_DEV_INFO_ID, 0,
    CMD_GET_RTC_ID, 0,
    CMD_GET_ERROR_ID, 0,
    CMD_GET_STATUS_DOCK_ID, 0,
    CMD_GET_STATUS_BUMPER_ID, 0,
    CMD_GET_STATUS_DROP_ID, 0,
    CMD_GET_STATUS_CLIFF_ID, 0,
    CMD_GET_STATUS_DUSTIN_ID, 0,
    CMD_GET_GYRO_CLI_STAT_ID, 0,
    CMD_GET_MOTOR_FAN_INFO_ID, 0,
    CMD_GET_MOTOR_WHEEL_INFO_ID, 0,
    CMD_GET_MOTOR_BRUSH_INFO_ID, 0,
    CMD_GET_MOTOR_SWEEP_INFO_ID, 0,
};
// clang-format on
static_assert(sizeof(STATIC_ITEMS) == 94);

bool is_quit_key(char key) {
    return key == 'q' || key == 'Q';
}

} // namespace

int sent_random(void) {
    uint8_t package[RANDOM_BUFFER_SIZE];
    // rand() is left unseeded on purpose: every run floods with the same sequence, so a
    // package that upsets the MCU can be reproduced.
    int len = ((rand() - 1) % RANDOM_PACKAGE_MAX) + 1;
    APP_LOG(LOG_LVL_NOTICE, "\t\t\t\tsent package len:%d\n", len);
    for (int i = 0; i < len; i++) {
        uint8_t byte;
        do {
            byte = static_cast<uint8_t>(((rand() - 1) % RANDOM_BYTE_RANGE) + 1);
        } while (byte == RANDOM_BYTE_EXCLUDED);
        package[i] = byte;
    }
    return sent_package(package, len, 0);
}

int sent_static(void) {
    uint8_t frame[STATIC_FRAME_SIZE];
    int framed = src2package(STATIC_ITEMS, sizeof(STATIC_ITEMS), frame);
    if (framed < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:src2package error return -1\n", __func__);
        return -1;
    }
    return sent_raw(frame, framed);
}

int thr_random_fn(void) {
    APP_LOG(LOG_LVL_DEBUG, "process random ,pid %d\n", static_cast<int>(getpid()));
    while (g_exit_process.load() == 0) {
        if (is_quit_key(GetConsoleKey(0))) {
            g_exit_process.store(1);
        }
        int ret = sent_random();
        if (ret < 0) {
            APP_LOG(LOG_LVL_ERR, "write error:%s:%d\n", errno2str(ret), ret);
        }
    }
    APP_LOG(LOG_LVL_WARN, "random_process exited!!!\n");
    return 0;
}
