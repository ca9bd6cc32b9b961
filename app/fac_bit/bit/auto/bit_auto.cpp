/*
 * Runs one automatic BIT pass over the MCU and AP test items, guided by spoken prompts, LEDs and
 * the DOCK_BACK and START_STOP keys. AutoBitCase sets the mode, starts the AP case threads and
 * counts the items. run_pass then announces a low battery and runs the stages pre_test, led_check,
 * mcu_tests, ap_tests and verdict in turn. Each stage returns a Step: Next goes on, Retest sends
 * the re-test commands and ends the pass, Stop just ends it. Failures set bits in one fail_item
 * mask, whose zero or non-zero value becomes the stored verdict.
 */
#include "fac_bit/bit/auto/bit_auto.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/bit/bit_main.h"
#include "fac_bit/common/fac_bit_common.h"
#include "thread/ThreadAudio.h"
#include "thread/ThreadRead.h"
#include "thread/ThreadSysMode.h"
#include "uart_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include <unistd.h>

// Order matters: an item's index here is its bit in fail_item, and the AP cases take the indices
// after these. Only the CLIFFDROP item has a result callback.
const auto_bit_mcu_case auto_case_mcu_items[AUTO_BIT_MCU_ITEMS] = {
    {.case_string = "AT#DBXON=0,5%",
     .media_name = BIT_SOUND_DIR "DBXON.wav",
     .case_name = "DBXon",
     .result_cb = nullptr},
    {.case_string = "AT#BUMPER1=0,2%",
     .media_name = BIT_SOUND_DIR "BUMPER_R.wav",
     .case_name = "BumperRight",
     .result_cb = nullptr},
    {.case_string = "AT#BUMPER0=0,1%",
     .media_name = BIT_SOUND_DIR "BUMPER_L.wav",
     .case_name = "BumperLeft",
     .result_cb = nullptr},
    {.case_string = "AT#WALLSENSOR=0%",
     .media_name = BIT_SOUND_DIR "WALLSENSOR.wav",
     .case_name = "WallSensor",
     .result_cb = nullptr},
    {.case_string = "AT#ULTRASONIC=0%",
     .media_name = BIT_SOUND_DIR "ULTRASONIC.wav",
     .case_name = "UltraSonic",
     .result_cb = nullptr},
    {.case_string = "AT#CLIFFDROP=1%",
     .media_name = BIT_SOUND_DIR "CLIFFS_DROPS.wav",
     .case_name = "CliffsDrops",
     .result_cb = CliffsDrops_cb},
    {.case_string = "AT#WHEELOC=0,1,500%",
     .media_name = BIT_SOUND_DIR "WHEEL_OC_L.wav",
     .case_name = "WheelLeftOC",
     .result_cb = nullptr},
    {.case_string = "AT#WHEELOC=0,0,500%",
     .media_name = BIT_SOUND_DIR "WHEEL_OC_R.wav",
     .case_name = "WheelRightOC",
     .result_cb = nullptr},
    {.case_string = "AT#BRUSHOC=0,50%",
     .media_name = BIT_SOUND_DIR "BRUSH_OC.wav",
     .case_name = "MainBrushOC",
     .result_cb = nullptr},
    {.case_string = "AT#SWEEPOC=0,50%",
     .media_name = BIT_SOUND_DIR "SWEEP_OC.wav",
     .case_name = "SweepOC",
     .result_cb = nullptr},
    {.case_string = "AT#WHEEL=0,1,500%",
     .media_name = BIT_SOUND_DIR "WHEEL_L.wav",
     .case_name = "WheelLeft",
     .result_cb = nullptr},
    {.case_string = "AT#WHEEL=0,0,500%",
     .media_name = BIT_SOUND_DIR "WHEEL_R.wav",
     .case_name = "WheelRight",
     .result_cb = nullptr},
};

// media_name and case_name are indexed alike. Entries 0 to 3 match bits 0 to 3 of the MCU's mask,
// and entry 4 is the previous station's verdict.
const auto_bit_mcu_pre_case auto_pre_case_mcu_item = {
    .case_string = "AT#FOURTESTRET?%",
    .media_name = {BIT_SOUND_DIR "FAN.wav", BIT_SOUND_DIR "BRUSH.wav", BIT_SOUND_DIR "SWEEP.wav",
                   BIT_SOUND_DIR "IMU.wav", BIT_SOUND_DIR "PRE_STATION_FAIL.wav"},
    .case_name = {"Fan", "Brush", "Sweep", "IMU", "LastStation"},
};

namespace {

// Sent through BitCaseTest: TESTING when the MCU and AP stages begin, FAILED or PASSED from
// write_result_into_nav.
constexpr const char *TESTINFO_TESTING = "AT#TESTINFO=5,1%";
constexpr const char *TESTINFO_FAILED = "AT#TESTINFO=5,2%";
constexpr const char *TESTINFO_PASSED = "AT#TESTINFO=5,3%";
constexpr const char *AUTO_BIT_PROMPT = BIT_SOUND_DIR "AUTO_BIT_MODE.wav";
// Sent before the next pass so that the MCU runs its four pre-tests again.
constexpr const char *RETEST_COMMANDS[] = {
    "AT#RETEST%", "AT#FAN=0,50%", "AT#BRUSH=0,50%", "AT#SWEEP=0,50%", "AT#IMU%",
};
constexpr int PRE_TEST_COUNT = 4; // Fan, Brush, Sweep, IMU
constexpr int LAST_STATION_ITEM = 4;
// Up to five battery requests 10 ms apart, so about 50 ms pass before an unknown charge is given
// up on.
constexpr int BATTERY_REQUESTS = 5;
constexpr int BATTERY_REQUEST_PAUSE_MS = 10;
constexpr int AP_POLL_MS = 10;
// This comes to 100, so with 10 ms polls a progress line is logged about once a second.
constexpr int AP_RELOG_POLLS = 1000 / AP_POLL_MS;
constexpr int CLIFF_DROP_FIELDS = 8;

// Set by AutoBitCase before run_pass, and -1 until then. Indices 0 to mcu-1 are MCU items; indices
// from mcu up to total-1 are AP cases.
int s_total_item_mcu_auto = -1;
int s_total_item_ap = -1;
int s_total_item_auto = -1;

// Where a prompt leaves the pass.
enum class Step { Next, Retest, Stop };

bool stopping() {
    return g_exit_process.load() != 0;
}

// RESULT records go to the main log only, never to the console.
__attribute__((format(printf, 1, 2))) void write_record(const char *format, ...) {
    LOG *log = g_LogMcuProbe.load();
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    WriteLogV(log, __FILE__, __LINE__, LOG_LVL_DEV, format, args);
    va_end(args);
}

// The answer of the last round trip; empty when none came, so that a failed send never
// reports the previous item's answer.
void copy_answer(char (&answer)[MCU_FACTORY_TEXT_MAX]) {
    answer[0] = '\0';
    if (!g_CacheFacBitResult.empty()) {
        g_CacheBitResult.copy(answer, sizeof(answer));
    }
}

struct Prompt_st {
    const char *media;  // played with SOUND_WAIT_PLAY_OVER when set
    SoundType_e sound;  // else this sound
    result_callback cb; // when set with a non-empty answer, replaces the above
    const char *answer;
};

// For example, the cliff item with a non-empty answer replays through CliffsDrops_cb; with an
// empty answer it plays the item's media instead.
void replay(const Prompt_st &prompt) {
    if (prompt.cb != nullptr && prompt.answer != nullptr && prompt.answer[0] != '\0') {
        prompt.cb(prompt.answer);
    } else if (prompt.media != nullptr) {
        play_sound(SOUND_WAIT_PLAY_OVER, prompt.media);
    } else {
        play_sound(prompt.sound, nullptr);
    }
}

// The operator's answer to a prompt: Retest on a long DOCK_BACK press or once the run ends;
// Next on a short one (consumed) where may_acknowledge; nothing for any other key, which asks
// for the prompt again.
std::optional<Step> operator_answer(bool may_acknowledge) {
    const int key = wait_for_key_press();
    // A stopping run answers Retest. Because re_test returns at once while stopping, the pass
    // simply ends.
    if (stopping() || key == DOCK_BACK_LONG) {
        APP_LOG(LOG_LVL_WARN, "%s:%d:goto re_test\n", __func__, __LINE__);
        return Step::Retest;
    }
    if (may_acknowledge && key == DOCK_BACK_SHORT) {
        // Clearing the key stops this short press from being read again as a fail-by-key press in
        // mcu_tests or ap_case_verdict.
        bit_clear_key();
        return Step::Next;
    }
    return std::nullopt;
}

// A failed item: the fail sound until the operator acknowledges (3) or re-tests (4); any other
// key replays the item's prompt.
Step failure_prompt(const Prompt_st &prompt) {
    while (!stopping()) {
        play_sound(SOUND_FAIL, nullptr);
        if (const std::optional<Step> step = operator_answer(true)) {
            return *step;
        }
        // Any key other than a DOCK_BACK press plays the item's prompt again before the fail sound
        // repeats.
        replay(prompt);
    }
    // If the run stops while prompting, Retest is returned, and re_test does nothing while
    // stopping.
    return Step::Retest;
}

// The prompt of a failed AP case: its announcement.
Prompt_st ap_case_prompt(int ap_case) {
    return {.media = get_ap_bit_item_media_name(ap_case),
            .sound = SOUND_FAIL,
            .cb = nullptr,
            .answer = nullptr};
}

// The operator failed the item at index with a short DOCK_BACK press while it ran.
void fail_by_key(int index, uint32_t &fail_item) {
    APP_LOG(LOG_LVL_ERR, "%s:%d:Key Press DOCK_BACK_SHORT, so set this case fail\n", __func__,
            __LINE__);
    light_led(LED_ON_RED);
    bit_clear_key();
    // The bit is the item's index: MCU items use their table index, and AP cases use their index
    // after the MCU items.
    fail_item |= 1u << index;
}

bool soc_known() {
    Bat_st bat;
    return battery_charge_known(&bat);
}

// False when the run was stopped meanwhile.
bool announce_battery() {
    // Requests repeat only while the charge is unknown, so a known charge ends the loop early.
    for (int i = 0; i < BATTERY_REQUESTS && !soc_known(); ++i) {
        sent_cmd(CMD_GET_BAT_INFO_ID, 0, nullptr, 1);
        usleep(BATTERY_REQUEST_PAUSE_MS * 1000);
    }
    if (stopping()) {
        return false;
    }
    if (soc_known()) {
        const int soc = g_stBat.load().u8Soc;
        // Only a charge below AUTO_BIT_LOW_SOC is announced, as a sound followed by the number. An
        // unknown charge is skipped without a sound.
        if (soc < AUTO_BIT_LOW_SOC) {
            play_sound(SOUND_POWER, nullptr);
            play_wav_numbers(soc, BIT_SOUND_VOLUME);
        }
    }
    return true;
}

// The pre-tests the MCU ran before this station, and the previous station's verdict.
Step pre_test(uint32_t &fail_item) {
    const auto_bit_mcu_pre_case &pre = auto_pre_case_mcu_item;
    const int ret = BitCaseTest(pre.case_string);
    char answer[MCU_FACTORY_TEXT_MAX];
    copy_answer(answer);
    if (ret == 0) {
        for (const char *name : pre.case_name) {
            write_record("RESULT|\t%s=pass;\n", name);
        }
        return Step::Next;
    }
    APP_LOG(LOG_LVL_NOTICE, "GetResult:%s\n", answer);
    light_led(LED_ON_RED);
    fail_item |= AUTO_BIT_FAIL_PRE_TEST;

    const char *comma = strrchr(answer, ',');
    // Without a comma there is no mask to read, so only the unknown sound repeats until the
    // operator answers.
    if (comma == nullptr) {
        while (!stopping()) {
            APP_LOG(LOG_LVL_ERR, "Unknown error,result invalid:%s\n", answer);
            play_sound(SOUND_UNKNOWN, nullptr);
            if (const std::optional<Step> step = operator_answer(true)) {
                return *step;
            }
        }
        return Step::Stop;
    }
    APP_LOG(LOG_LVL_NOTICE, "parse four test atoi:%s\n", comma + 1);
    const int mask = atoi(comma + 1);
    if ((mask & (1 << AUTO_BIT_PRE_LAST_STATION_BIT)) != 0) {
        // A robot failed by the previous station cannot go on to the tests.
        write_record("RESULT|\t%s=fail;\n", pre.case_name[LAST_STATION_ITEM]);
        while (!stopping()) {
            APP_LOG(LOG_LVL_ERR, "pre test fail, notice user\n");
            play_sound(SOUND_WAIT_PLAY_OVER, pre.media_name[LAST_STATION_ITEM]);
            // A short press is not accepted here, so only a long DOCK_BACK (re-test) or the end of
            // the run leaves this prompt.
            if (const std::optional<Step> step = operator_answer(false)) {
                return *step;
            }
        }
        return Step::Stop;
    }
    for (int item = 0; item < PRE_TEST_COUNT; ++item) {
        if ((mask & (1 << item)) != 0) {
            continue;
        }
        write_record("RESULT|\t%s=fail;\n", pre.case_name[item]);
        bool acknowledged = false;
        // Each failed pre-test needs its own short press to acknowledge it, while a long press
        // re-tests at once.
        while (!acknowledged && !stopping()) {
            play_sound(SOUND_WAIT_PLAY_OVER, pre.media_name[item]);
            play_sound(SOUND_FAIL, nullptr);
            const std::optional<Step> step = operator_answer(true);
            if (step == Step::Retest) {
                return *step;
            }
            acknowledged = step == Step::Next;
        }
    }
    return stopping() ? Step::Stop : Step::Next;
}

Step led_check(uint32_t &fail_item) {
    play_sound(SOUND_LED, nullptr);
    // A short START_STOP press means the operator saw every LED light; any other key fails the
    // LEDs.
    const int key = light_each_led_until_key_press();
    if (stopping()) {
        return Step::Stop;
    }
    if (key == START_STOP_SHORT) {
        write_record("RESULT|\tLeds=pass;\n");
        play_sound(SOUND_OK, nullptr);
        return Step::Next;
    }
    light_led(LED_ON_RED);
    write_record("RESULT|\tLeds=fail;\n");
    fail_item |= AUTO_BIT_FAIL_LEDS;
    return failure_prompt({.media = nullptr, .sound = SOUND_LED, .cb = nullptr, .answer = nullptr});
}

// These timeouts mean the item has not decided yet, so the same item is sent again rather than
// failed.
bool not_completed(int ret) {
    return ret == ERR_BIT_TEST_TIMEOUT || ret == ERR_TIME_OUT;
}

Step mcu_tests(uint32_t &fail_item) {
    // announced keeps the prompt from replaying when a timed-out item is sent again. The key is
    // cleared only when a new item is announced.
    int announced = -1;
    for (int index = 0; index < s_total_item_mcu_auto;) {
        const auto_bit_mcu_case &item = auto_case_mcu_items[index];
        if (index != announced) {
            announced = index;
            bit_clear_key();
            APP_LOG(LOG_LVL_NOTICE, "auto case mcu index=%d\n", index);
            play_sound(SOUND_WAIT_PLAY_OVER, item.media_name);
        }
        const int ret = BitCaseTest(item.case_string);
        char answer[MCU_FACTORY_TEXT_MAX];
        copy_answer(answer);
        const Prompt_st prompt = {
            .media = item.media_name, .sound = SOUND_FAIL, .cb = item.result_cb, .answer = answer};
        // The callback is used only when an answer actually came.
        const bool with_cb = item.result_cb != nullptr && answer[0] != '\0';
        if (ret == 0) {
            write_record("RESULT|\t%s=pass:%s", item.case_name, answer);
            light_led(LED_ON_WHITE);
            play_sound(SOUND_OK, nullptr);
            ++index;
            continue;
        }
        if (not_completed(ret)) {
            if (stopping()) {
                return Step::Stop;
            }
            // During a timeout, a short DOCK_BACK press made since the item was announced fails
            // it. Otherwise BitCaseTest is called again for the same index.
            if (bit_key_value() != DOCK_BACK_SHORT) {
                APP_LOG(LOG_LVL_NOTICE, "timeout continue\n");
                continue;
            }
            fail_by_key(index, fail_item);
            write_record("RESULT|\t%s=fail,%s", item.case_name, answer);
            if (with_cb) {
                item.result_cb(answer);
            }
        } else {
            light_led(LED_ON_RED);
            fail_item |= 1u << index;
            APP_LOG(LOG_LVL_ERR, "%s:%d:FailItem=0x%x\n", __func__, __LINE__, fail_item);
            if (with_cb) {
                item.result_cb(answer);
            }
            write_record("RESULT|\t%s=fail,%s", item.case_name, answer);
        }
        // A failed item moves on to the next index only after the operator acknowledges it.
        const Step step = failure_prompt(prompt);
        if (step != Step::Next) {
            return step;
        }
        ++index;
    }
    APP_LOG(LOG_LVL_NOTICE, "test mcu over\n");
    return Step::Next;
}

// Polls a started case until it gives a verdict or the operator fails it.
Step ap_case_verdict(int index, int ap_case, uint32_t &fail_item) {
    const char *name = get_ap_bit_item_case_name(ap_case);
    const Prompt_st prompt = ap_case_prompt(ap_case);
    // polls starts at 1, so the first progress line comes after 100 polls, about 1 s.
    for (int polls = 1;; ++polls) {
        if (stopping()) {
            return Step::Stop;
        }
        // The key is checked before polling, so the operator's fail wins over a verdict that
        // arrives in the same round.
        if (bit_key_value() == DOCK_BACK_SHORT) {
            fail_by_key(index, fail_item);
            write_record("RESULT|\t%s=fail,key_press\n", name);
            return failure_prompt(prompt);
        }
        const int result = bit_poll_ap_case(ap_case);
        if (result == AP_BIT_STATUS_OK) {
            write_record("RESULT|\t%s=pass;\n", name);
            light_led(LED_ON_WHITE);
            play_sound(SOUND_OK, nullptr);
            return Step::Next;
        }
        if (result == AP_BIT_STATUS_ERROR) {
            light_led(LED_ON_RED);
            fail_item |= 1u << index;
            write_record("RESULT|\t%s=fail,test;\n", name);
            return failure_prompt(prompt);
        }
        usleep(AP_POLL_MS * 1000);
        if (polls % AP_RELOG_POLLS == 0) {
            APP_LOG(LOG_LVL_NOTICE, "AUTO index ap %d\n", ap_case);
        }
    }
}

Step ap_tests(uint32_t &fail_item) {
    int running = -1;
    for (int index = s_total_item_mcu_auto; index < s_total_item_auto; ++index) {
        // For example, with 12 MCU items, index 14 is AP case 2, and its failure sets bit 14.
        const int ap_case = index - s_total_item_mcu_auto;
        APP_LOG(LOG_LVL_NOTICE, "AUTO index ap %d\n", ap_case);
        // index rises on every loop and running only ever holds an earlier case, so this always
        // holds: each case is announced and started once, after the previous one is stopped.
        if (ap_case != running) {
            if (running >= 0) {
                APP_LOG(LOG_LVL_NOTICE, "stop pre ap case %d\n", running);
                bit_stop_ap_case(running);
            }
            play_sound(SOUND_WAIT_PLAY_OVER, get_ap_bit_item_media_name(ap_case));
            light_led(LED_ON_MCU_ALL);
            APP_LOG(LOG_LVL_NOTICE, "start ap case %d\n", ap_case);
            const int ret = start_ap_bit_test_item(ap_case);
            running = ap_case;
            if (ret != 0) {
                light_led(LED_ON_RED);
                APP_LOG(LOG_LVL_ERR, "start_ap_bit_test_item %d error:ret=%d\n", ap_case, ret);
                write_record("RESULT|\t%s=fail,init;\n", get_ap_bit_item_case_name(ap_case));
                fail_item |= 1u << index;
                const Step step = failure_prompt(ap_case_prompt(ap_case));
                if (step != Step::Next) {
                    return step;
                }
                // A case that could not start is not polled; the loop moves to the next index once
                // the operator acknowledges it.
                continue;
            }
        }
        const Step step = ap_case_verdict(index, ap_case, fail_item);
        if (step != Step::Next) {
            return step;
        }
    }
    APP_LOG(LOG_LVL_NOTICE, "test ap over\n");
    return Step::Next;
}

void play_verdict_intro() {
    play_sound(SOUND_TEST_OVER, nullptr);
    play_sound(SOUND_RESULT, nullptr);
}

// The overall verdict, repeated on every key until a re-test or the end of the run.
Step verdict(uint32_t fail_item) {
    // The verdict is stored and synced to disk before the AP threads are stopped and the result is
    // announced.
    write_result_into_nav(static_cast<int>(fail_item));
    sync();
    ExitAutoBit();
    play_verdict_intro();
    APP_LOG(LOG_LVL_ERR, "last--------------%s:%d:FailItem=0x%x\n", __func__, __LINE__, fail_item);
    // The result sound repeats after any key except a long DOCK_BACK; a short press does not end
    // it.
    while (!stopping()) {
        if (fail_item == 0) {
            light_led(LED_ON_WHITE);
            play_sound(SOUND_OK, nullptr);
        } else {
            light_led(LED_ON_RED);
            play_sound(SOUND_FAIL, nullptr);
        }
        if (const std::optional<Step> step = operator_answer(false)) {
            return *step;
        }
        play_verdict_intro();
    }
    return Step::Stop;
}

// Does nothing once the run is stopping. Otherwise it stops the AP threads, plays the auto-BIT
// prompt without waiting, and sends the re-test commands.
void re_test() {
    if (stopping()) {
        return;
    }
    APP_LOG(LOG_LVL_WARN, "\n\nre_test--------------\n");
    ExitAutoBit();
    play_sound(SOUND_NO_WAIT, AUTO_BIT_PROMPT);
    light_led(LED_ON_MCU_ALL);
    for (const char *cmd : RETEST_COMMANDS) {
        FacBitCommonTestCase(cmd);
    }
}

using Stage = Step (*)(uint32_t &);

// Runs the stages in turn; false when one of them ended the pass (re-testing when it asked to).
bool run_stages(std::initializer_list<Stage> stages, uint32_t &fail_item) {
    for (Stage stage : stages) {
        const Step step = stage(fail_item);
        // A Retest runs re_test before the pass ends; a Stop ends the pass without it.
        if (step == Step::Retest) {
            re_test();
        }
        if (step != Step::Next) {
            return false;
        }
    }
    return true;
}

// Returns 0 on every path, so AutoBitCase's result never tells how the pass ended.
int run_pass() {
    uint32_t fail_item = 0;
    if (!announce_battery()) {
        return 0;
    }
    write_record("RESULT|\t[AutoBit]\n");
    // A re-test asked for in these stages comes before TESTING is sent, so the stored result is
    // left as it was.
    if (!run_stages({pre_test, led_check}, fail_item)) {
        return 0;
    }
    APP_LOG(LOG_LVL_NOTICE, "%s:%d:WriteResult: Testing\n", __func__, __LINE__);
    BitCaseTest(TESTINFO_TESTING);
    // Clears any key pressed during the LED check, so it cannot fail the first MCU item.
    bit_clear_key();
    if (!run_stages({mcu_tests, ap_tests}, fail_item)) {
        return 0;
    }
    if (verdict(fail_item) == Step::Retest) {
        re_test();
    }
    return 0;
}

} // namespace

KeyAction_e wait_for_key_press(void) {
    const uint64_t start = GetCurTimeMs();
    bit_clear_key();
    for (;;) {
        usleep(AUTO_BIT_KEY_POLL_MS * 1000);
        const int key = bit_key_value();
        // Once stopping, this returns whatever key value is there, even KEY_NONE; callers check
        // stopping() first.
        if (stopping()) {
            return static_cast<KeyAction_e>(key);
        }
        // After AUTO_BIT_KEY_IDLE_SHUTDOWN_MS with no accepted key, the AP threads are stopped and
        // a shutdown is requested. Polling carries on meanwhile.
        if (GetCurTimeMs() - start > AUTO_BIT_KEY_IDLE_SHUTDOWN_MS) {
            ExitAutoBit();
            set_sysmode(SYS_MODE_SHUTDOWN, REASON_SHUTDOWN_BIT_FAC, 1);
        }
        // Press-down and long START_STOP events are skipped, so only finished presses such as
        // DOCK_BACK_SHORT, DOCK_BACK_LONG or START_STOP_SHORT are returned.
        if (key != KEY_NONE && key != START_STOP_LONG && key != START_STOP_DOWN &&
            key != DOCK_BACK_DOWN && key != COMPOSITE_DOWN) {
            APP_LOG(LOG_LVL_NOTICE, "Key Pressed 0x%x\n", key);
            return static_cast<KeyAction_e>(key);
        }
    }
}

// Any non-zero mask is stored as failed; the mask's bits themselves are not sent.
int write_result_into_nav(int fail) {
    return BitCaseTest(fail == 0 ? TESTINFO_PASSED : TESTINFO_FAILED);
}

void CliffsDrops_cb(const char *answer) {
    APP_LOG(LOG_LVL_ERR, "%s:resultp:%s\n", __func__, answer);
    int field[CLIFF_DROP_FIELDS] = {};
    // For example, with "-1,0,3,12,0,0,0,0;" field 0 is negative, so the sensors are examined.
    // drops 3 plays the left and right drop prompts, and cliffs 12 (0x0C) plays only the
    // front-right cliff prompt.
    const int read = sscanf(answer, "%d,%d,%d,%d,%d,%d,%d,%d;", &field[0], &field[1], &field[2],
                            &field[3], &field[4], &field[5], &field[6], &field[7]);
    if (read != CLIFF_DROP_FIELDS) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:should never reach here:result=%s\n", __func__, __LINE__,
                answer);
        APP_LOG(LOG_LVL_ERR, "%s:%d:should never reach here\n", __func__, __LINE__);
        return;
    }
    const int verdict_field = field[0];
    // Only a negative first field reports sensor failures; zero or above returns without any
    // prompt.
    if (verdict_field >= 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:should never reach here:result=%s\n", __func__, __LINE__,
                answer);
        return;
    }
    const int drops = field[2];
    const int cliffs = field[3];
    struct Sensor_st {
        int bits;
        int mask;
        const char *prompt;
    };
    // Each cliff sensor owns two bits of cliffs, and either bit being set plays its prompt once.
    const Sensor_st sensors[] = {
        {.bits = drops, .mask = 0x01, .prompt = BIT_SOUND_DIR "DROP_L.wav"},
        {.bits = drops, .mask = 0x02, .prompt = BIT_SOUND_DIR "DROP_R.wav"},
        {.bits = cliffs, .mask = 0x03, .prompt = BIT_SOUND_DIR "CLIFF_FL.wav"},
        {.bits = cliffs, .mask = 0x0C, .prompt = BIT_SOUND_DIR "CLIFF_FR.wav"},
        {.bits = cliffs, .mask = 0x30, .prompt = BIT_SOUND_DIR "CLIFF_BL.wav"},
        {.bits = cliffs, .mask = 0xC0, .prompt = BIT_SOUND_DIR "CLIFF_BR.wav"},
    };
    for (const Sensor_st &sensor : sensors) {
        if ((sensor.bits & sensor.mask) != 0) {
            play_sound(SOUND_WAIT_PLAY_OVER, sensor.prompt);
        }
    }
}

void ExitAutoBit(void) {
    exit_ap_bit_pthread();
}

int AutoBitCase(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s\n", __func__);
    SysModeCheck(SYS_MODE_AUTO_BIT);
    g_eSysMode_AP.store(SYS_MODE_AUTO_BIT);
    APP_LOG(LOG_LVL_NOTICE, "%s:set g_eSysMode_AP=0x%d\n", __func__,
            static_cast<int>(SYS_MODE_AUTO_BIT));

    s_total_item_mcu_auto = AUTO_BIT_MCU_ITEMS;
    // The number of AP cases returned here sets where the AP indices end.
    s_total_item_ap = init_ap_bit_pthread();
    s_total_item_auto = s_total_item_mcu_auto + s_total_item_ap;
    // Every AP case is stopped before the pass, so ap_tests starts each one itself.
    stop_all_ap_test();
    return run_pass();
}
