#pragma once
// Factory ("AT+") and built-in-test ("AT#") commands given with -t: classification before the
// MCU link is opened, and dispatch to the handler tables or to the MCU.

// Family of a command, from its first three characters.
enum FacBitType_e {
    FAC_BIT_TYPE_FAC = 0,     // "AT+"
    FAC_BIT_TYPE_BIT = 1,     // "AT#"
    FAC_BIT_TYPE_UNKNOWN = 2, // neither
};

// What a command needs. Classification yields only WITHOUT_MCU and NEED_MCU; start-up opens
// the MCU link for every value but WITHOUT_MCU.
enum FacBitCommandType_e {
    FAC_BIT_COMMAND_NOT_SUPPORT = -1,
    FAC_BIT_COMMAND_WITHOUT_MCU = 0,
    FAC_BIT_COMMAND_SENT_DIRECT = 1,
    FAC_BIT_COMMAND_NEED_MCU = 2,
    FAC_BIT_COMMAND_UNKNOWN = 3, // no table knows the command (internal)
};

// The three-character prefixes of the two families.
constexpr const char *FAC_COMMAND_PREFIX = "AT+";
constexpr const char *BIT_COMMAND_PREFIX = "AT#";
constexpr int FAC_BIT_PREFIX_LEN = 3;

// FAC_BIT_TYPE_FAC or FAC_BIT_TYPE_BIT, else ERR_UNSUPPORT (-56).
int CheckFactoryMode(const char *cmd);
// FAC_BIT_COMMAND_WITHOUT_MCU or FAC_BIT_COMMAND_NEED_MCU; a command that no table knows goes
// to the MCU.
int CheckFACCommandType(const char *cmd);
// Runs the command and reports its one Result line; the handler's result.
int DoFacBitCase(const char *cmd);
