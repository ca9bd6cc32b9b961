#pragma once
// The AP BIT case "Charging": proves that the robot notices being put onto its dock. While
// started it keeps asking the MCU for battery and dock status, and passes once it has seen the
// robot off the dock and after that on it, recording the charge, voltage and current range.

#include <atomic>

// Last state of charge of 100 or less (%), last voltage (mV), and the lowest and highest
// current seen since the worker started (mA). Written by the worker, read by the sequences.
extern std::atomic<int> soc;
extern std::atomic<int> vol;
extern std::atomic<int> cur_min;
extern std::atomic<int> cur_max;

// Worker of the AP BIT case "Charging"; it has no failure state of its own.
void bit_test_charging_func(void);
// Formats the recorded values as "soc,..,vol,..V,current_min,..mA,current_max,..mA;\n" into
// info_buf (zero-filled first, at most max_size bytes). ERR_PARA for a null buffer, else 0.
int bit_test_charging_result_info(char *info_buf, int max_size);
