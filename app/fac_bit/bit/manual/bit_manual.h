#pragma once
// Manual built-in test ("AT#BIT%"): a service mode in which the operator browses the tests with
// the two buttons (START_STOP_SHORT back, DOCK_BACK_SHORT forward), each announced by voice; the
// selection is taken once the buttons have been left alone for a moment, and the chosen test
// runs again and again, showing its verdict on the LEDs and by sound, until the run ends.

#include "data_parse.h"

constexpr int MANUAL_CASE_STRING_SIZE = 32;
constexpr int MANUAL_MEDIA_NAME_SIZE = 63;

// One MCU test of the manual mode.
struct manual_bit_case {
    char case_string[MANUAL_CASE_STRING_SIZE]; // the BIT command sent to the MCU
    char media_name[MANUAL_MEDIA_NAME_SIZE];   // full path of the prompt naming the test
    char loop; // 1: repeat while selected; 0: after a pass, hold until a button is pressed
};

constexpr int MANUAL_MCU_CASE_COUNT = 21;
// In selection order; the AP cases follow them as items 21 to 24.
extern const manual_bit_case manual_case_mcu_items[MANUAL_MCU_CASE_COUNT];

// Runs until the run ends, then tears down and asks for shutdown; 0.
int ManualBitCase(void);
// Unregisters the key callback and tears the AP case threads down.
void ExitManualBit(void);
// Report reader callback: every key report restarts the settling time; the two short presses
// move the selection (wrapping at both ends) and announce the new item.
void key_cb_fun(const Key_u *key, int len);
// Marks a browsing selection as settled once no key came for the settling time.
void check_key_time(void);
