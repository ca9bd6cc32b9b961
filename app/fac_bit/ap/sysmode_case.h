#pragma once
// Factory commands that hand the robot between the watchdog daemon and this tool, switch the
// MCU between its normal and app-test modes, and power the robot off.

#include "data_parse.h"

// The watchdog daemon that holds the MCU link in normal operation, and how it is restarted.
constexpr const char *GARDEMON_NAME = "Gardemon";
constexpr const char *GARDEMON_START = "start kvgardemon >/dev/null 2>&1";
// The daemon stops on this signal; SIGKILL when it does not.
constexpr int GARDEMON_STOP_SIGNAL = 10;
constexpr int GARDEMON_KILL_SIGNAL = 9;
constexpr int GARDEMON_PID_MAX = 10;

// "AT+APNORMAL%": the MCU leaves factory mode and the daemon is started again. "ok;" at once
// when the daemon already runs.
int Do_APNORMAL(const char *commandp);
// "AT+APFAC%": stops the daemon (killing it when it does not stop) until the MCU link opens.
int Do_APFAC(const char *commandp);
// "AT+PWROFF%" or "AT+PWROFF=" n "%" with n >= 0: answers "ok;", then shuts the robot down
// (does not return while the shutdown runs).
int Do_SHUTDOWN(const char *commandp);
// Whether Do_SHUTDOWN takes the command (no side effects).
bool pwroff_command_valid(const char *commandp);
// "AT+CHG_MODE=M%": MCU app-test mode; "AT+CHG_MODE=N%": normal mode.
int Do_FacAPCase_Change_Mode(const char *commandp);
// Asks the mode controller for mode (normal or app-test only) until it succeeds or 2 s passed;
// reports the Result line. 0, or -1.
int Do_BitAPCase_Change_Mode(SysMode_e mode);
