/*
 * Implements the operator-facing helpers shared by the BIT sequences. Front LEDs are set by
 * sending AT#LED commands through FacBitCommonTestCase, while the Wi-Fi LED is switched on the AP;
 * prompts are looked up in s_stSoundFiles and their files played one after another. Keys are never
 * consumed by writing g_uKey. bit_clear_key records g_KeyEventCount, and bit_key_value reports a
 * key only after the reader has counted a newer event. wait_key_ms, the LED check and SysModeCheck
 * all rely on this one marker, so each must clear before waiting if an older key must not count.
 */
#include "fac_bit/bit/common/bit_common.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiModule.h"
#include "common_api/ApiPthread.h"
#include "common_api/ApiSwitch.h"
#include "common_api/ApiWifiLed.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/common/fac_bit_common.h"
#include "thread/ThreadAudio.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <atomic>
#include <cstddef>

#include <unistd.h>

namespace {

// reset_compass_lds sends this form when the MCU is in a BIT mode, and the "AT+" form below in
// factory mode.
constexpr const char *RESET_5V_BIT_CMD = "AT#RESET5V0A=100%";
constexpr const char *RESET_5V_FAC_CMD = "AT+RESET5V0A=100%";
// How long all device switches stay off when the MCU is in neither mode.
constexpr int SWITCH_OFF_HOLD_MS = 100;
// Short settling pauses around the compass driver reload.
constexpr int RELOAD_PAUSE_BEFORE_US = 100;
constexpr int RELOAD_PAUSE_AFTER_US = 200;

// g_KeyEventCount when the key was cleared last: the pending event is the one consumed until
// the reader counts a new one (the key byte cannot tell: its index repeats every four events).
std::atomic<uint32_t> s_cleared_key_event{0};

// Files are played in array order up to the first null or the fourth entry; designated
// initialisation leaves unused slots null.
struct SoundFiles_st {
    SoundType_e id;
    const char *files[4]; // null-terminated when shorter
};

// SOUND_WAIT_PLAY_OVER, SOUND_NO_WAIT and SOUND_NEXT_OR_EXIT have no row; play_sound handles the
// first two before this table, so SOUND_NEXT_OR_EXIT yields -1.
const SoundFiles_st s_stSoundFiles[] = {
    {.id = SOUND_OK, .files = {BIT_SOUND_DIR "SUCCESS.wav"}},
    {.id = SOUND_FAIL, .files = {BIT_SOUND_DIR "FAIL.wav"}},
    {.id = SOUND_MANUAL_BIT, .files = {BIT_SOUND_DIR "MANUAL_BIT_MODE.wav"}},
    {.id = SOUND_AUTO_BIT, .files = {BIT_SOUND_DIR "AUTO_BIT_MODE.wav"}},
    {.id = SOUND_LED, .files = {BIT_SOUND_DIR "LED.wav"}},
    {.id = SOUND_TEST_OVER, .files = {BIT_SOUND_DIR "TEST_OVER.wav"}},
    {.id = SOUND_RESULT, .files = {BIT_SOUND_DIR "RESULT.wav"}},
    {.id = SOUND_POWER, .files = {BIT_SOUND_DIR "POWER.wav"}},
    {.id = SOUND_SYSMODE_ERROR,
     .files = {BIT_SOUND_DIR "SYS_MODE.wav", BIT_SOUND_DIR "ERROR.wav", BIT_SOUND_DIR "PLEASE.wav",
               BIT_SOUND_DIR "POWER_OFF.wav"}},
    {.id = SOUND_UNKNOWN, .files = {BIT_SOUND_DIR "UNKNOWN.wav"}},
    {.id = SOUND_SHUTDOWN, .files = {BIT_SOUND_DIR "POWER_OFF.wav"}},
};

const SoundFiles_st *find_sound(SoundType_e id) {
    for (const SoundFiles_st &sound : s_stSoundFiles) {
        if (sound.id == id) {
            return &sound;
        }
    }
    return nullptr;
}

// Down events come before the short or long action of the same press; ignoring them makes a press
// count once, by its action.
bool is_key_down(int key) {
    return key == START_STOP_DOWN || key == DOCK_BACK_DOWN;
}

// START_STOP_LONG does not end the LED check.
bool ends_led_check(int key) {
    return key == DOCK_BACK_SHORT || key == DOCK_BACK_LONG || key == START_STOP_SHORT;
}

// Front LEDs and the Wi-Fi LED go off first so only the requested colour shows; only the last
// command's result is returned.
int front_leds_off_then(const char *cmd) {
    FacBitCommonTestCase(BIT_LED_CMD_OFF);
    wifi_led_contrl(LED_TURNOFF);
    return FacBitCommonTestCase(cmd);
}

} // namespace

// Equal counts mean no event since the last clear, giving KEY_NONE. Otherwise b6Val is returned
// even when it equals the previously cleared key's value, because only the count decides.
int bit_key_value(void) {
    if (g_KeyEventCount.load(std::memory_order_acquire) ==
        s_cleared_key_event.load(std::memory_order_relaxed)) {
        return KEY_NONE;
    }
    return g_uKey.load().stKey.b6Val;
}

void bit_clear_key(void) {
    s_cleared_key_event.store(g_KeyEventCount.load(std::memory_order_acquire),
                              std::memory_order_relaxed);
}

// LED_ON_WIFI turns the front LEDs off but leaves the Wi-Fi LED on; LED_ON_MCU_ALL leaves the
// Wi-Fi LED as it was.
int light_led(BitLedStat_e stat) {
    switch (stat) {
    case LED_ON_WIFI:
        FacBitCommonTestCase(BIT_LED_CMD_OFF);
        return wifi_led_contrl(LED_TURNON);
    case LED_ON_WHITE:
        return front_leds_off_then(BIT_LED_CMD_WHITE);
    case LED_ON_RED:
        return front_leds_off_then(BIT_LED_CMD_RED);
    case LED_ON_ORANGE:
        return front_leds_off_then(BIT_LED_CMD_ORANGE);
    case LED_ON_MCU_ALL:
        return FacBitCommonTestCase(BIT_LED_CMD_ALL);
    case LED_ON_ALL:
        wifi_led_contrl(LED_TURNON);
        return FacBitCommonTestCase(BIT_LED_CMD_ALL);
    case LED_OFF_ALL:
    default:
        FacBitCommonTestCase(BIT_LED_CMD_OFF);
        return wifi_led_contrl(LED_TURNOFF);
    }
}

// Each turn sleeps before looking, so the earliest return is one BIT_KEY_POLL_MS after the call.
// With <=, a 300 ms timeout still polls once at or past 300 ms. The key is not cleared, so a
// second call returns the same key after one poll.
int wait_key_ms(int timeout) {
    const uint64_t start = GetCurTimeMs();
    while (GetCurTimeMs() - start <= static_cast<uint64_t>(timeout)) {
        usleep(BIT_KEY_POLL_MS * 1000);
        const int key = bit_key_value();
        if (key != KEY_NONE && !is_key_down(key)) {
            return key;
        }
        // The exit check follows the key check, so a key already pending at exit is still returned
        // instead of -1.
        if (g_exit_process.load() != 0) {
            APP_LOG(LOG_LVL_WARN, "%s:%d:Detect exit signal, return\n", __func__, __LINE__);
            return -1;
        }
    }
    return 0;
}

// Each colour stays lit up to BIT_LED_CYCLE_STEP_MS, so an untouched cycle of four colours takes
// about 1.2 s and starts over.
KeyAction_e light_each_led_until_key_press(void) {
    struct Step_st {
        BitLedStat_e led;
        const char *name;
    };
    static const Step_st steps[] = {
        {.led = LED_ON_WIFI, .name = "wifi"},
        {.led = LED_ON_RED, .name = "red"},
        {.led = LED_ON_WHITE, .name = "white"},
        {.led = LED_ON_ORANGE, .name = "orange"},
    };
    // Clearing first keeps a key pressed before the check from ending it at once.
    bit_clear_key();
    int key = 0;
    bool done = false;
    while (!done && g_exit_process.load() == 0) {
        for (const Step_st &step : steps) {
            APP_LOG(LOG_LVL_NOTICE, "%s:led %s\n", __func__, step.name);
            light_led(step.led);
            key = wait_key_ms(BIT_LED_CYCLE_STEP_MS);
            if (ends_led_check(key) || g_exit_process.load() != 0) {
                done = true;
                break;
            }
        }
    }
    light_led(LED_OFF_ALL);
    // Clearing after keeps the key that ended the check from being read again by the caller's next
    // wait.
    bit_clear_key();
    return static_cast<KeyAction_e>(key);
}

// Named files are played only for SOUND_WAIT_PLAY_OVER (blocking) and SOUND_NO_WAIT (returning at
// once); a missing name is logged but still returns 0.
int play_sound(SoundType_e id, const char *audio_name) {
    APP_LOG(LOG_LVL_NOTICE, "%s:type:%d,%s\n", __func__, static_cast<int>(id),
            audio_name != nullptr ? audio_name : "");
    if (id == SOUND_WAIT_PLAY_OVER || id == SOUND_NO_WAIT) {
        if (audio_name == nullptr || audio_name[0] == '\0') {
            APP_LOG(LOG_LVL_ERR, "no audio_name to play\n");
            return 0;
        }
        play_wav_file(audio_name, BIT_SOUND_VOLUME,
                      id == SOUND_NO_WAIT ? SPEAKER_PLAY_NORMAL : SPEAKER_PLAY_WAIT_PLAY_OVER);
        return 0;
    }
    const SoundFiles_st *sound = find_sound(id);
    if (sound == nullptr) {
        return -1;
    }
    // Table prompts always wait for each file, so SOUND_SYSMODE_ERROR plays its four files in
    // sequence before returning.
    for (const char *file : sound->files) {
        if (file == nullptr) {
            break;
        }
        play_wav_file(file, BIT_SOUND_VOLUME, SPEAKER_PLAY_WAIT_PLAY_OVER);
    }
    return 0;
}

// Once the mode differs this only returns when the run ends. The key is cleared before the prompt
// so a key pending earlier does not trigger a replay.
void SysModeCheck(SysMode_e eType) {
    const SysMode_e mode = g_eSysMode_MCU.load();
    if (mode == eType) {
        return;
    }
    APP_LOG(LOG_LVL_ERR, "mcu mode=%d,should eq %d\n", static_cast<int>(mode),
            static_cast<int>(eType));
    bit_clear_key();
    play_sound(SOUND_SYSMODE_ERROR, nullptr);
    while (g_exit_process.load() == 0) {
        const int key = bit_key_value();
        // A replay blocks this loop for the whole four-file prompt, so keys pressed meanwhile are
        // seen only afterwards, and the latest of them counts once.
        if (key == DOCK_BACK_SHORT || key == START_STOP_SHORT) {
            bit_clear_key();
            play_sound(SOUND_SYSMODE_ERROR, nullptr);
        }
        usleep(BIT_KEY_POLL_MS * 1000);
    }
    APP_LOG(LOG_LVL_ERR, "%s:%d:should never reach here:\n", __func__, __LINE__);
}

// The mode is read once; the reload runs after the supply reset in every branch.
void reset_compass_lds(void) {
    APP_LOG(LOG_LVL_WARN, "%s\n", __func__);
    const SysMode_e mode = g_eSysMode_MCU.load();
    if (mode == SYS_MODE_BIT || mode == SYS_MODE_AUTO_BIT) {
        APP_LOG(LOG_LVL_WARN, "%s:bit mode, sent cmd %s\n", __func__, RESET_5V_BIT_CMD);
        FacBitCommonTestCase(RESET_5V_BIT_CMD);
    } else if (mode == SYS_MODE_FACTORY) {
        APP_LOG(LOG_LVL_WARN, "%s:Fac mode, sent cmd %s\n", __func__, RESET_5V_FAC_CMD);
        FacBitCommonTestCase(RESET_5V_FAC_CMD);
    } else {
        APP_LOG(LOG_LVL_WARN, "%s:other mode, cmd disable_switch_all and enable_switch_all\n",
                __func__);
        disable_switch_all();
        APP_LOG(LOG_LVL_WARN, "%s:wait 100ms\n", __func__);
        usleep(SWITCH_OFF_HOLD_MS * 1000);
        enable_switch_all();
    }
    usleep(RELOAD_PAUSE_BEFORE_US);
    try_reload_compass_driver();
    usleep(RELOAD_PAUSE_AFTER_US);
}

void bit_stop_ap_case(int ap_case) {
    const int ret = stop_ap_bit_test_item(ap_case);
    if (ret != 0) {
        APP_LOG(LOG_LVL_ERR, "stop_ap_bit_test_item %d error:ret=%d\n", ap_case, ret);
    }
}

// Every status is returned unchanged; the switch only decides whether it is logged.
int bit_poll_ap_case(int ap_case) {
    const int status = get_ap_bit_item_case_result(ap_case);
    switch (status) {
    case AP_BIT_STATUS_OK:
    case AP_BIT_STATUS_ERROR:
    case AP_BIT_STATUS_INIT_ERROR:
    case AP_BIT_STATUS_READY:
    case AP_BIT_STATUS_BUSY:
        break;
    default:
        APP_LOG(LOG_LVL_NOTICE, "Result=%d\n", status);
        break;
    }
    return status;
}
