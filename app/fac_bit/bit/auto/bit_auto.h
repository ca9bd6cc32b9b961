#pragma once
// The automatic built-in test of a finished robot ("AT#AUTO_BIT%"): the MCU's pre-test results,
// the operator's LED verdict, twelve MCU tests and the four AP cases, each announced by voice
// and written as a RESULT record into the main log, then the overall verdict into the MCU's
// test record.

#include "data_parse.h"
#include "fac_bit/bit/common/bit_common.h"

#include <cstdint>

typedef void (*result_callback)(const char *answer);

struct auto_bit_mcu_case {
    char case_string[32];                 // the BIT command
    char media_name[BIT_MEDIA_NAME_SIZE]; // its prompt
    char case_name[64];                   // the name in RESULT records
    result_callback result_cb;            // extra prompts from a failed answer; may be null
};

constexpr int AUTO_BIT_PRE_ITEMS = 5;

struct auto_bit_mcu_pre_case {
    char case_string[32];
    char media_name[AUTO_BIT_PRE_ITEMS][BIT_MEDIA_NAME_SIZE];
    char case_name[AUTO_BIT_PRE_ITEMS][32];
};

constexpr int AUTO_BIT_MCU_ITEMS = 12;

extern const auto_bit_mcu_case auto_case_mcu_items[AUTO_BIT_MCU_ITEMS];
// Fan, Brush, Sweep, IMU, then the verdict of the previous station.
extern const auto_bit_mcu_pre_case auto_pre_case_mcu_item;

// fail_item bits beside the item bits 0..15.
constexpr uint32_t AUTO_BIT_FAIL_PRE_TEST = 0x20000000;
constexpr uint32_t AUTO_BIT_FAIL_LEDS = 0x40000000;

// Bits of the pre-test mask: bits 0..3 set for the pre-tests that passed, this one when the
// previous station failed the robot.
constexpr int AUTO_BIT_PRE_LAST_STATION_BIT = 4;

// A key wait with no key for this long asks for shutdown.
constexpr uint64_t AUTO_BIT_KEY_IDLE_SHUTDOWN_MS = 30ull * 60 * 1000;
constexpr int AUTO_BIT_KEY_POLL_MS = 20;
// Below this charge the pass starts by announcing it.
constexpr int AUTO_BIT_LOW_SOC = 30;

// One pass; 0. Called again and again until the run is stopped.
int AutoBitCase(void);
// Tears the AP case threads down.
void ExitAutoBit(void);
// Clears the key and waits for a new one (key-down events and START_STOP_LONG do not count);
// the key value, or the current one when the run ends.
KeyAction_e wait_for_key_press(void);
// "AT#TESTINFO=5,3%" when fail is 0, else "AT#TESTINFO=5,2%"; BitCaseTest's result.
int write_result_into_nav(int fail);
// Names the drop and cliff sensors that a failed "AT#CLIFFDROP=1%" answer reports.
void CliffsDrops_cb(const char *answer);
