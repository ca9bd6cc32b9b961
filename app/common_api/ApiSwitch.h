#pragma once
// The MCU's device switches: reports and actuators enabled or disabled by DevId_e bits.

#include <atomic>
#include <cstdint>

// 1 after enable_switch_all, 0 after disable_switch_all.
extern std::atomic<int> enable_all_flag;

// Enables (enable non-zero) or disables the devices whose DevId_e bits are set in devices.
// Returns the result of the send (waits for the MCU's acknowledgement).
int contrl_single_dev(uint32_t devices, int enable);
// Enables every device.
int enable_switch_all(void);
// Disables every device.
int disable_switch_all(void);
