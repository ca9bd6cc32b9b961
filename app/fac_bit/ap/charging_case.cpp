#include "fac_bit/ap/charging_case.h"

#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

std::atomic<int> soc{0};
std::atomic<int> vol{0};
std::atomic<int> cur_min{0};
std::atomic<int> cur_max{0};

namespace {

constexpr int CHARGING_POLL_MS = 100;
constexpr int CHARGING_SOC_MAX = 100;
constexpr double MV_PER_V = 1000.0;

// Dock progress: on the dock seen since the last off-dock reading (bit), off the dock seen
// (value); both together pass.
constexpr int DOCK_SEEN_ON = 1;
constexpr int DOCK_SEEN_OFF = 2;
constexpr int DOCK_PASSED = DOCK_SEEN_OFF | DOCK_SEEN_ON;

PrtDevTypeMsk_un dock_and_battery_print_mask() {
    PrtDevTypeMsk_un mask{};
    mask.FullMask = 0;
    mask.stPrtFlg.bStatusDock = 1;
    mask.stPrtFlg.bAutoBatInfo = 1;
    return mask;
}

// Folds the latest battery report into the recorded values. Kept out of line with the dock
// read below: the worker is cancelled in its idle sleep, and a frame holding stack objects would
// be left behind half torn down (AddressSanitizer then reports the thread's exit).
__attribute__((noinline)) void record_battery() {
    const Bat_st bat = g_stBat.load();
    if (bat.u8Soc <= CHARGING_SOC_MAX) {
        soc.store(bat.u8Soc);
    }
    vol.store(bat.u16VolVal);
    const int current = bat.u16IVal;
    if (current > cur_max.load()) {
        cur_max.store(current);
    }
    if (current < cur_min.load()) {
        cur_min.store(current);
    }
}

__attribute__((noinline)) uint16_t read_dock() {
    return g_uDock.load().u16Val;
}

__attribute__((noinline)) int battery_current() {
    return g_stBat.load().u16IVal;
}

__attribute__((noinline)) void start_printing_dock_and_battery() {
    set_print_dev_switch(dock_and_battery_print_mask());
}

int next_dock_progress(int progress, uint16_t dock) {
    switch (dock) {
    case STATUS_DOCK_IN:
        return progress | DOCK_SEEN_ON;
    case STATUS_DOCK_DC_OFF:
    case STATUS_DOCK_AC_OFF:
        // Only a docking after the robot left the dock counts.
        return DOCK_SEEN_OFF;
    default:
        return progress;
    }
}

} // namespace

void bit_test_charging_func(void) {
    ApBitCase_st &item = ap_bit_case_charging;
    APP_LOG(LOG_LVL_NOTICE, "%s:%d\n", __func__, __LINE__);
    item.result.store(AP_BIT_STATUS_INIT);
    start_printing_dock_and_battery();

    const int start_current = battery_current();
    cur_min.store(start_current);
    cur_max.store(start_current);
    item.result.store(AP_BIT_STATUS_READY);
    int progress = 0;

    while (ap_bit_case_wait_start(item)) {
        record_battery();

        // The answers reach g_stBat and g_uDock through the report reader; a lost one just
        // leaves the previous values for another round.
        sent_cmd(CMD_GET_BAT_INFO_ID, 0, nullptr, 0);
        sent_cmd(CMD_GET_STATUS_DOCK_ID, 0, nullptr, 0);
        usleep(CHARGING_POLL_MS * 1000);

        progress = next_dock_progress(progress, read_dock());
        if (progress == DOCK_PASSED) {
            progress = 0;
            item.result.store(AP_BIT_STATUS_OK);
        }
    }
}

int bit_test_charging_result_info(char *info_buf, int max_size) {
    if (info_buf == nullptr) {
        return ERR_PARA;
    }
    char text[128];
    snprintf(text, sizeof(text), "soc,%d,vol,%0.3fV,current_min,%dmA,current_max,%dmA;\n",
             soc.load(), vol.load() / MV_PER_V, cur_min.load(), cur_max.load());
    APP_LOG(LOG_LVL_NOTICE, "%s", text);
    if (max_size > 0) {
        memset(info_buf, 0, static_cast<size_t>(max_size));
        // Keep the last byte for the terminating zero, so a short buffer still holds a string.
        strncpy(info_buf, text, static_cast<size_t>(max_size) - 1);
    }
    return 0;
}
