#pragma once
// Records what the laser sensor sends, for lds_replay to replay: the port set up as the dock
// test sets it up, the standing sensor's info frames until one of them decodes, then the motor
// started as the dock test starts it and the raw bytes of `turns` whole turns. The motor is
// stopped first (only a standing sensor sends its info) and at the end. mcu_probe owns the sensor
// while it runs, so nothing starts then.

#include <string>

// True when a process whose name (/proc/PID/comm) is name runs.
bool process_running(const char *name);

// 0 once the file holds the turns; 1 with a message on standard error otherwise (the file is
// then removed): also when the motor turns and what the sensor sends cannot be framed.
int lds_capture(const std::string &path, int turns);
