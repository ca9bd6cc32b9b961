/*
 * Runs the manual BIT sequence: the operator browses a ring of items with the two short keys, and
 * an item runs once the selection has stayed unchanged for MANUAL_SETTLE_MS. The ring holds the
 * MCU cases of manual_case_mcu_items followed by the AP cases counted by init_ap_bit_pthread.
 * key_cb_fun runs on the report reader's thread and only moves s_set_manual_case_num and stamps
 * last_key_time and s_change_item_flag. The loop in ManualBitCase turns the flag from BROWSING to
 * SETTLED through check_key_time, takes the item and runs it. The totals are stored before
 * key_cb_fun is installed, since it refuses to act while they are -1. MCU items run again on every
 * loop turn, while AP items are started once and restarted after each verdict.
 */
#include "fac_bit/bit/manual/bit_manual.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/bit/bit_main.h"
#include "fac_bit/bit/common/bit_common.h"
#include "fac_bit/common/fac_bit_common.h"
#include "thread/ThreadAudio.h"
#include "thread/ThreadRead.h"
#include "thread/ThreadSysMode.h"
#include "uart_api.h"

#include <atomic>
#include <cstdint>

#include <unistd.h>

// Index i below MANUAL_MCU_CASE_COUNT selects row i. With loop 1 a passing test runs again on the
// next turn; with loop 0 the loop holds after a pass until a key report arrives.
const manual_bit_case manual_case_mcu_items[MANUAL_MCU_CASE_COUNT] = {
    {.case_string = "AT#BUMPER1=1,2%", .media_name = BIT_SOUND_DIR "BUMPER_R.wav", .loop = 1},
    {.case_string = "AT#BUMPER0=1,1%", .media_name = BIT_SOUND_DIR "BUMPER_L.wav", .loop = 1},
    {.case_string = "AT#DBXON=1,5%", .media_name = BIT_SOUND_DIR "DBXON.wav", .loop = 1},
    {.case_string = "AT#WALLSENSOR=1%", .media_name = BIT_SOUND_DIR "WALLSENSOR.wav", .loop = 1},
    {.case_string = "AT#ULTRASONIC=1%", .media_name = BIT_SOUND_DIR "ULTRASONIC.wav", .loop = 1},
    {.case_string = "AT#DROPL=1,3%", .media_name = BIT_SOUND_DIR "DROP_L.wav", .loop = 1},
    {.case_string = "AT#DROPR=1,4%", .media_name = BIT_SOUND_DIR "DROP_R.wav", .loop = 1},
    {.case_string = "AT#CLIFFM=1,1%", .media_name = BIT_SOUND_DIR "CLIFF_FL.wav", .loop = 1},
    {.case_string = "AT#CLIFFM=1,2%", .media_name = BIT_SOUND_DIR "CLIFF_FR.wav", .loop = 1},
    {.case_string = "AT#CLIFFM=1,3%", .media_name = BIT_SOUND_DIR "CLIFF_BL.wav", .loop = 1},
    {.case_string = "AT#CLIFFM=1,4%", .media_name = BIT_SOUND_DIR "CLIFF_BR.wav", .loop = 1},
    {.case_string = "AT#BRUSH=0,50%", .media_name = BIT_SOUND_DIR "BRUSH.wav", .loop = 0},
    {.case_string = "AT#WHEEL=0,1,500%", .media_name = BIT_SOUND_DIR "WHEEL_L.wav", .loop = 0},
    {.case_string = "AT#WHEEL=0,0,500%", .media_name = BIT_SOUND_DIR "WHEEL_R.wav", .loop = 0},
    {.case_string = "AT#FAN=0,50%", .media_name = BIT_SOUND_DIR "FAN.wav", .loop = 0},
    {.case_string = "AT#SWEEP=0,50%", .media_name = BIT_SOUND_DIR "SWEEP.wav", .loop = 0},
    {.case_string = "AT#WHEELOC=0,1,500%", .media_name = BIT_SOUND_DIR "WHEEL_OC_L.wav", .loop = 1},
    {.case_string = "AT#WHEELOC=0,0,500%", .media_name = BIT_SOUND_DIR "WHEEL_OC_R.wav", .loop = 1},
    {.case_string = "AT#BRUSHOC=0,50%", .media_name = BIT_SOUND_DIR "BRUSH_OC.wav", .loop = 1},
    {.case_string = "AT#SWEEPOC=0,50%", .media_name = BIT_SOUND_DIR "SWEEP_OC.wav", .loop = 1},
    {.case_string = "AT#IMU%", .media_name = BIT_SOUND_DIR "IMU.wav", .loop = 0},
};

namespace {

// s_change_item_flag values.
enum ManualItemFlag_e : int {
    MANUAL_ITEM_IDLE = 0,     // no selection in progress
    MANUAL_ITEM_BROWSING = 1, // a key came less than the settling time ago
    MANUAL_ITEM_SETTLED = 2,  // the browsed item is to be taken
};

// running_ap value while no AP case has been started.
constexpr int NO_AP_CASE = -1;
// The operator browses with quick presses; only an item left selected this long is run.
constexpr uint64_t MANUAL_SETTLE_MS = 500;
constexpr int MANUAL_START_PAUSE_MS = 500;
constexpr int MANUAL_IDLE_POLL_MS = 20;
// Settling is seen only on these polls. After a key at 0 ms, checks at 200 and 400 ms are too
// early, so the item runs at the 600 ms check.
constexpr int MANUAL_BROWSE_POLL_MS = 200;
constexpr int MANUAL_HOLD_POLL_MS = 10;
// An AP case is watched this long per turn of the loop, so that keys are seen in between.
constexpr uint64_t MANUAL_AP_WATCH_MS = 1000;
constexpr int MANUAL_AP_POLL_MS = 10;

// Shared with key_cb_fun on the report reader's thread; -1 until the sequence sets them.
std::atomic<int> s_total_item_mcu_manual{-1};
std::atomic<int> s_total_item_ap{-1};
std::atomic<int> s_total_item_manual{-1};
std::atomic<int> s_set_manual_case_num{0};
// The first item is taken like a selection, once the settling time has passed.
std::atomic<int> s_change_item_flag{MANUAL_ITEM_BROWSING};
// Time of the latest key report or of the first announcement; settling is measured from it.
std::atomic<uint64_t> last_key_time{0};

bool stopping() {
    return g_exit_process.load() != 0;
}

// The cast comes before the multiplication, so the product is computed in useconds_t.
void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Higher items map to AP case item - MANUAL_MCU_CASE_COUNT; for example item MANUAL_MCU_CASE_COUNT
// + 2 is AP case 2. Prompts do not wait, so key_cb_fun returns at once.
void announce_item(int item) {
    if (item >= 0 && item < MANUAL_MCU_CASE_COUNT) {
        play_sound(SOUND_NO_WAIT, manual_case_mcu_items[item].media_name);
        return;
    }
    const int ap_case = item - MANUAL_MCU_CASE_COUNT;
    const char *media = get_ap_bit_item_media_name(ap_case);
    if (media == nullptr || media[0] == '\0') {
        APP_LOG(LOG_LVL_ERR, "BIT_MANUAL_CASE need media_name ap_case=%d\n", ap_case);
        return;
    }
    play_sound(SOUND_NO_WAIT, media);
}

// Without a known charge nothing is said; otherwise the POWER prompt is followed by the charge
// spoken as a number.
void announce_battery() {
    Bat_st bat;
    if (!battery_charge_known(&bat)) {
        return;
    }
    play_sound(SOUND_POWER, nullptr);
    play_wav_numbers(bat.u8Soc, BIT_SOUND_VOLUME);
}

// A failed start only shows red and plays the fail prompt; the caller still records the case as
// running.
void start_ap_case(int ap_case) {
    APP_LOG(LOG_LVL_NOTICE, "start ap case %d\n", ap_case);
    const int ret = start_ap_bit_test_item(ap_case);
    if (ret != 0) {
        APP_LOG(LOG_LVL_ERR, "start_ap_bit_test_item %d error:ret=%d\n", ap_case, ret);
        light_led(LED_ON_RED);
        play_sound(SOUND_FAIL, nullptr);
    }
}

// Shows a verdict and starts the case over: it repeats for as long as it stays selected.
void restart_ap_case(int ap_case, BitLedStat_e verdict_led, SoundType_e verdict_sound) {
    // The verdict prompt waits until played, so the verdict LED stays visible for its length
    // before LED_ON_MCU_ALL marks the restarted run.
    light_led(verdict_led);
    play_sound(verdict_sound, nullptr);
    bit_stop_ap_case(ap_case);
    light_led(LED_ON_MCU_ALL);
    start_ap_case(ap_case);
}

// Any AP case is stopped first through stop_all_ap_test, so an MCU test never runs beside one.
// Nothing is returned: the caller's loop runs the same item again on its next turn unless a key
// has moved the selection.
void run_mcu_item(int item, int *running_ap) {
    const manual_bit_case &row = manual_case_mcu_items[item];
    APP_LOG(LOG_LVL_NOTICE, "MANUAL index mcu %d,%s\n", item, row.case_string);
    if (*running_ap != NO_AP_CASE) {
        APP_LOG(LOG_LVL_NOTICE, "stop ap case %d\n", *running_ap);
        stop_all_ap_test();
        *running_ap = NO_AP_CASE;
    }
    const int ret = BitCaseTest(row.case_string);
    // Any other non-zero result, including a positive measured value, lights red.
    if (ret == 0) {
        light_led(LED_ON_WHITE);
        play_sound(SOUND_OK, nullptr);
        if (row.loop == 0) {
            APP_LOG(LOG_LVL_NOTICE, "%s not loop, so wait KEY_PRESS\n", row.case_string);
            // key_cb_fun sets BROWSING on every key report, so any key, navigating or not, ends
            // this hold.
            while (s_change_item_flag.load() == MANUAL_ITEM_IDLE && !stopping()) {
                sleep_ms(MANUAL_HOLD_POLL_MS);
            }
        }
    } else if (ret != ERR_BIT_TEST_TIMEOUT) {
        // Not completed (the operator has not acted yet) shows nothing; both are sent again.
        light_led(LED_ON_RED);
    }
}

// Reselecting the running case does not restart it. Switching from another AP case stops only that
// one, unlike run_mcu_item, which stops all.
void run_ap_item(int ap_case, int *running_ap) {
    APP_LOG(LOG_LVL_NOTICE, "MANUAL index ap %d\n", ap_case);
    if (ap_case != *running_ap) {
        if (*running_ap != NO_AP_CASE) {
            APP_LOG(LOG_LVL_NOTICE, "stop pre ap case %d\n", *running_ap);
            bit_stop_ap_case(*running_ap);
        }
        light_led(LED_ON_MCU_ALL);
        // A case that failed to start counts as running too, so it is not retried every turn.
        *running_ap = ap_case;
        start_ap_case(ap_case);
    }
    const uint64_t start = GetCurTimeMs();
    // Polls every MANUAL_AP_POLL_MS for up to MANUAL_AP_WATCH_MS; a verdict restarts the case, and
    // polling continues within the same second.
    while (GetCurTimeMs() - start < MANUAL_AP_WATCH_MS && !stopping()) {
        sleep_ms(MANUAL_AP_POLL_MS);
        const int status = bit_poll_ap_case(ap_case);
        if (status == AP_BIT_STATUS_OK) {
            restart_ap_case(ap_case, LED_ON_WHITE, SOUND_OK);
        } else if (status == AP_BIT_STATUS_ERROR) {
            restart_ap_case(ap_case, LED_ON_RED, SOUND_FAIL);
        }
    }
}

// Waits while the operator browses; takes the browsed item once the selection settled.
void take_settled_item(int *current) {
    // In IDLE the item is not taken again: after this short sleep the loop returns with current
    // unchanged and the same item reruns.
    if (s_change_item_flag.load() != MANUAL_ITEM_BROWSING) {
        sleep_ms(MANUAL_IDLE_POLL_MS);
    }
    while (s_change_item_flag.load() == MANUAL_ITEM_BROWSING && !stopping()) {
        APP_LOG(LOG_LVL_NOTICE, "wait for key pressed\n");
        sleep_ms(MANUAL_BROWSE_POLL_MS);
        check_key_time();
    }
    if (s_change_item_flag.load() == MANUAL_ITEM_SETTLED) {
        APP_LOG(LOG_LVL_NOTICE, "key timeout,set flag\n");
        *current = s_set_manual_case_num.load();
        // A key that came meanwhile starts a new selection and must not be cleared.
        int settled = MANUAL_ITEM_SETTLED;
        s_change_item_flag.compare_exchange_strong(settled, MANUAL_ITEM_IDLE);
    }
}

} // namespace

// Every report, even one that does not navigate or is malformed, stamps last_key_time and sets
// BROWSING, so any key delays the next run by the settling time.
void key_cb_fun(const Key_u *key, int len) {
    if (s_total_item_ap.load() < 0) {
        APP_LOG(LOG_LVL_ERR, "s_total_item_ap=%d,should init before\n", s_total_item_ap.load());
        return;
    }
    // The MCU and total counts are checked only while g_eSysMode_AP is SYS_MODE_BIT;
    // s_total_item_ap is checked always.
    if (g_eSysMode_AP.load() == SYS_MODE_BIT) {
        if (s_total_item_mcu_manual.load() < 0) {
            APP_LOG(LOG_LVL_ERR, "s_total_item_mcu_manual=%d,should init before\n",
                    s_total_item_mcu_manual.load());
            return;
        }
        if (s_total_item_manual.load() < 0) {
            APP_LOG(LOG_LVL_ERR, "s_total_item_manual=%d,should init before\n",
                    s_total_item_manual.load());
            return;
        }
    }
    last_key_time.store(GetCurTimeMs());
    s_change_item_flag.store(MANUAL_ITEM_BROWSING);
    if (key == nullptr || len < static_cast<int>(sizeof(Key_u))) {
        return;
    }
    int step = 0;
    switch (key->stKey.b6Val) {
    case START_STOP_SHORT:
        step = -1;
        break;
    case DOCK_BACK_SHORT:
        step = 1;
        break;
    default:
        return;
    }
    // Clearing keeps the navigation key from being read by a key wait on the sequence thread.
    bit_clear_key();
    const int total = s_total_item_manual.load();
    int item = s_set_manual_case_num.load() + step;
    // The ring wraps both ways: with a total of 25, forward from 24 gives 0 and back from 0 gives
    // 24.
    if (item >= total) {
        item = 0;
    } else if (item < 0) {
        item = total - 1;
    }
    s_set_manual_case_num.store(item);
    announce_item(item);
    APP_LOG(LOG_LVL_NOTICE, "KEY_PRESS set s_set_manual_case_num=%d\n", item);
}

// Example: a key at 1000 ms, checked at 1400 ms, stays BROWSING (400 < 500); checked at 1600 ms,
// it becomes SETTLED.
void check_key_time(void) {
    if (s_change_item_flag.load() == MANUAL_ITEM_BROWSING &&
        GetCurTimeMs() - last_key_time.load() >= MANUAL_SETTLE_MS) {
        int browsing = MANUAL_ITEM_BROWSING;
        s_change_item_flag.compare_exchange_strong(browsing, MANUAL_ITEM_SETTLED);
    }
}

// Steps run in this order: announcements, totals, the LED check, the first item, then key_cb_fun.
// Installing the callback only after the check means the key ending the check is read by
// wait_key_ms and does not move the selection.
int ManualBitCase(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    int running_ap = NO_AP_CASE;
    play_sound(SOUND_MANUAL_BIT, nullptr);
    announce_battery();
    sleep_ms(MANUAL_START_PAUSE_MS);

    s_total_item_mcu_manual.store(MANUAL_MCU_CASE_COUNT);
    s_total_item_ap.store(init_ap_bit_pthread());
    s_total_item_manual.store(s_total_item_mcu_manual.load() + s_total_item_ap.load());
    g_eSysMode_AP.store(SYS_MODE_BIT);
    APP_LOG(LOG_LVL_NOTICE, "%s:set g_eSysMode_AP=0x%d\n", __func__, g_eSysMode_AP.load());
    APP_LOG(LOG_LVL_NOTICE, "%s:MANUAL_TOTAL %d, mcu %d, ap %d\n", __func__,
            s_total_item_manual.load(), s_total_item_mcu_manual.load(), s_total_item_ap.load());
    APP_LOG(LOG_LVL_NOTICE, "prepare manual case,test led now\n");

    play_sound(SOUND_LED, nullptr);
    const KeyAction_e key = light_each_led_until_key_press();
    if (stopping()) {
        return 0;
    }
    // The first press picks the direction: forward lands on the first item, back on the last.
    int current = key == DOCK_BACK_SHORT ? 0 : s_total_item_manual.load() - 1;
    s_set_manual_case_num.store(current);
    announce_item(current);
    // Stamping BROWSING now makes the first item run after MANUAL_SETTLE_MS unless a key moves it
    // first.
    last_key_time.store(GetCurTimeMs());
    s_change_item_flag.store(MANUAL_ITEM_BROWSING);
    set_key_cb(key_cb_fun);

    while (!stopping()) {
        take_settled_item(&current);
        if (stopping()) {
            break;
        }
        if (current < MANUAL_MCU_CASE_COUNT) {
            run_mcu_item(current, &running_ap);
        } else {
            run_ap_item(current - MANUAL_MCU_CASE_COUNT, &running_ap);
        }
    }

    // The callback is removed and the AP threads torn down before g_eSysMode_AP returns to
    // SYS_MODE_NORMAL.
    ExitManualBit();
    set_sysmode(SYS_MODE_SHUTDOWN, REASON_SHUTDOWN_BIT_FAC, 1);
    g_eSysMode_AP.store(SYS_MODE_NORMAL);
    APP_LOG(LOG_LVL_NOTICE, "%s:set g_eSysMode_AP=0x%d\n", __func__, g_eSysMode_AP.load());
    return 0;
}

void ExitManualBit(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    // Removing the callback first keeps key reports from touching the selection while the AP
    // threads are torn down.
    set_key_cb(nullptr);
    exit_ap_bit_pthread();
}
