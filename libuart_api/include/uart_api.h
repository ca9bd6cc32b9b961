#pragma once
// The MCU-link library: serial link to the motor MCU, framing, acknowledgement, firmware
// upgrade and MCU time conversions.

#include <atomic>
#include <cstdint>

// Trace threshold of the library, also the console threshold of the program's logging.
extern std::atomic<int> uart_api_print_level;

// Monotonic milliseconds since an arbitrary point (CLOCK_MONOTONIC).
uint64_t GetCurTimeMs(void);
