#pragma once
// The factory command table and the AP BIT single-case table: each row's string is a command
// prefix, and the first row that prefixes a command decides what the command needs and which
// handler runs it.

#include "fac_bit/fac_bit_main.h"

// A handler: takes the whole command text, reports its Result line, returns 0 on success and a
// negative value on failure.
typedef int (*fac_callback)(const char *cmd);
typedef int (*BitAp_callback)(const char *cmd);

constexpr int FAC_CASE_STRING_SIZE = 32;
constexpr int AP_BIT_CASE_STRING_SIZE = 64;

// One factory command. A null handler marks a command whose handler is not part of the program
// yet: it is classified all the same and answered "fail,not_support;".
struct fac_case {
    char case_string[FAC_CASE_STRING_SIZE];
    FacBitCommandType_e type;
    fac_callback fac_case_func;
};

// One AP-side BIT command that can be given alone.
struct ApBitCaseSingle_st {
    char case_string[AP_BIT_CASE_STRING_SIZE];
    FacBitCommandType_e type;
    BitAp_callback bit_case_func;
};

constexpr int FAC_CASE_ITEM_COUNT = 27;
// In search order.
extern const fac_case fac_case_items[FAC_CASE_ITEM_COUNT];

// Row number of the first fac_case_items row that prefixes cmd, or -1.
int FacCaseIndex(const char *cmd);
// The type of that row, or FAC_BIT_COMMAND_UNKNOWN.
int FacCheckCommand(const char *cmd);
// The AP BIT single-case row that prefixes cmd, or null.
const ApBitCaseSingle_st *FindApBitCaseSingle(const char *cmd);
// Runs an "AT+" command: the handler of its row, or the MCU for a command no row knows.
int DoFacBitCaseFac(const char *cmd);
