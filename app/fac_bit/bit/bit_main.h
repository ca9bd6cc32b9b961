#pragma once
// Built-in-test ("AT#") commands: the AP-side case, the manual and automatic sequences, and
// single MCU tests with the interpretation of the MCU's answer.

// The two sequences are recognised by their exact text.
constexpr const char *MANUAL_BIT_COMMAND = "AT#BIT%";
constexpr const char *AUTO_BIT_COMMAND = "AT#AUTO_BIT%";

// Pause after the MCU said its command buffer is full, so that it can drain it.
constexpr int BIT_BUFFER_FULL_PAUSE_MS = 2000;
constexpr const char *BIT_BUFFER_FULL_TEXT = "error,-502";

// FAC_BIT_COMMAND_NEED_MCU for the AP-side case and the two sequences, else
// FAC_BIT_COMMAND_UNKNOWN.
int BitCheckCommand(const char *cmd);
// Runs an "AT#" command.
int DoFacBitCaseBit(const char *cmd);
// One BIT command round trip: the round trip's failure code, or auto_bit_check_result of the
// answer, which is kept in g_CacheBitResult.
int BitCaseTest(const char *cmd);
// The MCU's answer in g_CacheFacBitResult read as a number (0 pass, negative an
// mcu_factory_err, positive a measured value); ERR_BIT_TEST_TIMEOUT for a text.
int auto_bit_check_result(void);
// One BIT command given with -t, with its Result line ("ok;" or "fail;" and the answer).
int DoBitSingleCase(const char *cmd);
