#pragma once
// What the built-in test sequences share to talk to the operator through the robot: LED
// patterns, the buttons, voice prompts, the wrong-mode prompt and the compass/LDS supply reset;
// and stopping and polling the AP cases, which both sequences run.

#include "data_parse.h"

#include <cstdint>

// Every prompt lives here; a literal so that prompt paths can be spelt BIT_SOUND_DIR "X.wav".
#define BIT_SOUND_DIR "/opt/korvanel/resources/sounds/"

// Prompts are played at full volume.
constexpr int BIT_SOUND_VOLUME = 100;

// Largest prompt path a table row holds.
constexpr int BIT_MEDIA_NAME_SIZE = 64;

enum BitLedStat_e : int {
    LED_OFF_ALL = 0,
    LED_ON_WIFI = 1,
    LED_ON_WHITE = 2,
    LED_ON_RED = 3,
    LED_ON_ORANGE = 4,
    LED_ON_MCU_ALL = 5,
    LED_ON_ALL = 6,
};

// Front-LED commands of the MCU.
constexpr const char *BIT_LED_CMD_OFF = "AT#LED=0%";
constexpr const char *BIT_LED_CMD_RED = "AT#LED=1%";
constexpr const char *BIT_LED_CMD_WHITE = "AT#LED=2%";
constexpr const char *BIT_LED_CMD_ORANGE = "AT#LED=3%";
constexpr const char *BIT_LED_CMD_ALL = "AT#LED=4%";

enum SoundType_e : int {
    SOUND_OK = 0,
    SOUND_FAIL = 1,
    SOUND_MANUAL_BIT = 2,
    SOUND_AUTO_BIT = 3,
    SOUND_LED = 4,
    SOUND_WAIT_PLAY_OVER = 5, // the caller's file, waiting until it was played
    SOUND_NO_WAIT = 6,        // the caller's file, returning at once
    SOUND_NEXT_OR_EXIT = 7,   // no sound
    SOUND_TEST_OVER = 8,
    SOUND_RESULT = 9,
    SOUND_POWER = 10,
    SOUND_SYSMODE_ERROR = 11,
    SOUND_UNKNOWN = 12,
    SOUND_SHUTDOWN = 13,
};

// Poll period of every key wait here.
constexpr int BIT_KEY_POLL_MS = 10;
// How long each colour of the LED check stays lit.
constexpr int BIT_LED_CYCLE_STEP_MS = 300;

// Sets an LED pattern: front LEDs through the MCU, the Wi-Fi LED on the AP. The result of the
// pattern's last step (a FacBitCommonTestCase or wifi_led_contrl result); an unknown pattern
// behaves as LED_OFF_ALL.
int light_led(BitLedStat_e stat);

// The pending key's KeyAction_e (b6Val of g_uKey), 0 once it was cleared.
int bit_key_value(void);
// Consumes the pending key event: bit_key_value gives 0 until the MCU reports a new one. The
// report reader stays the only writer of g_uKey; the event cleared is remembered here instead.
void bit_clear_key(void);

// Waits up to timeout ms for a key: its KeyAction_e (not cleared), 0 on time-out, -1 when the
// run ends. Key-down events never end the wait.
int wait_key_ms(int timeout);

// Cycles Wi-Fi, red, white, orange until START_STOP_SHORT, DOCK_BACK_SHORT or DOCK_BACK_LONG or
// the end of the run; then all LEDs off and the key cleared. The last wait_key_ms result.
KeyAction_e light_each_led_until_key_press(void);

// Plays the prompt of id at BIT_SOUND_VOLUME; audio_name serves SOUND_WAIT_PLAY_OVER and
// SOUND_NO_WAIT only. 0, or -1 for an id without a sound.
int play_sound(SoundType_e id, const char *audio_name);

// Returns at once when the MCU is in eType; otherwise keeps the robot in the audible error
// prompt (replayed on each short key) until the run ends.
void SysModeCheck(SysMode_e eType);

// Tells AP case ap_case to stop; a refusal (no worker, bad index) is only logged.
void bit_stop_ap_case(int ap_case);

// The status of an AP case a sequence is polling; one that is neither a verdict (OK, ERROR) nor
// a waiting state (INIT_ERROR, READY, BUSY) is logged.
int bit_poll_ap_case(int ap_case);

// Power-cycles the compass and LDS supply (through the MCU in BIT and factory modes, the device
// switches otherwise) and reloads the compass driver.
void reset_compass_lds(void);
