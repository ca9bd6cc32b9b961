/*
 * Runs factory "AT+" commands through fac_case_items: each row's string is a command prefix, and
 * the first row that prefixes the command gives both its type for classification before start-up
 * and the handler that runs it. A command that no row prefixes goes to the MCU, and the MCU's
 * answer becomes the Result line. The AP BIT single-case table is searched the same way, but only
 * through FindApBitCaseSingle. Row order matters, because an earlier, shorter prefix would claim a
 * longer command.
 */
#include "fac_bit/fac/fac_main.h"

#include "common_api/ApiLog.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/ap/ap_fac_case.h"
#include "fac_bit/ap/compass_case.h"
#include "fac_bit/ap/sysmode_case.h"
#include "fac_bit/ap/wifi_case.h"
#include "fac_bit/common/fac_bit_common.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <cstring>

// Rows with a null handler are wired as their handlers join the program.
const fac_case fac_case_items[FAC_CASE_ITEM_COUNT] = {
    {.case_string = "AT+BATVOL?%", .type = FAC_BIT_COMMAND_NEED_MCU, .fac_case_func = Do_BatVol},
    {.case_string = "AT+SWD%", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_SWD},
    {.case_string = "AT+LIST=", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_List},
    {.case_string = "AT+KILL6=", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_Kill6},
    {.case_string = "AT+PS%", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_Ps},
    {.case_string = "AT+TOP%", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_Top},
    {.case_string = "AT+DF%", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_Df},
    {.case_string = "AT+FREE%", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_Free},
    {.case_string = "AT+RE_DEFAULT%",
     .type = FAC_BIT_COMMAND_WITHOUT_MCU,
     .fac_case_func = Do_RestoreDefault},
    {.case_string = "AT+OSVER?%",
     .type = FAC_BIT_COMMAND_WITHOUT_MCU,
     .fac_case_func = Do_OS_Version},
    {.case_string = "AT+WRITEDFT%",
     .type = FAC_BIT_COMMAND_WITHOUT_MCU,
     .fac_case_func = Do_WriteDefault},
    {.case_string = "AT+WRITEOVER%",
     .type = FAC_BIT_COMMAND_WITHOUT_MCU,
     .fac_case_func = Do_WriteOver},
    {.case_string = "AT+SYSPWD=", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_SysPwd},
    {.case_string = "AT+APNORMAL%",
     .type = FAC_BIT_COMMAND_WITHOUT_MCU,
     .fac_case_func = Do_APNORMAL},
    {.case_string = "AT+FULLINFO%", .type = FAC_BIT_COMMAND_NEED_MCU, .fac_case_func = Do_FullInfo},
    {.case_string = "AT+APFAC%", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_APFAC},
    {.case_string = "AT+PWROFF", .type = FAC_BIT_COMMAND_NEED_MCU, .fac_case_func = Do_SHUTDOWN},
    {.case_string = "AT+ANGLE%", .type = FAC_BIT_COMMAND_NEED_MCU, .fac_case_func = Do_BoardAngle},
    {.case_string = "AT+PWRSOC?%", .type = FAC_BIT_COMMAND_NEED_MCU, .fac_case_func = Do_PWRSOC},
    {.case_string = "AT+COMPASS%",
     .type = FAC_BIT_COMMAND_WITHOUT_MCU,
     .fac_case_func = Do_Compass},
    {.case_string = "AT+APID?%", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_ApChipID},
    {.case_string = "AT+WIFI_", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_Wifi},
    {.case_string = "AT+SP=", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_Speaker},
    {.case_string = "AT+LDS_", .type = FAC_BIT_COMMAND_WITHOUT_MCU, .fac_case_func = Do_LDS},
    {.case_string = "AT+RTC=", .type = FAC_BIT_COMMAND_NEED_MCU, .fac_case_func = Do_RTC},
    {.case_string = "AT+CHG_MODE=M%",
     .type = FAC_BIT_COMMAND_NEED_MCU,
     .fac_case_func = Do_FacAPCase_Change_Mode},
    {.case_string = "AT+CHG_MODE=N%",
     .type = FAC_BIT_COMMAND_NEED_MCU,
     .fac_case_func = Do_FacAPCase_Change_Mode},
};

namespace {

// The AP-side BIT commands.
const ApBitCaseSingle_st s_stApBitCaseSigle[] = {
    {.case_string = "AT#LDS_DOCK%",
     .type = FAC_BIT_COMMAND_NEED_MCU,
     .bit_case_func = Do_BitAPCase},
};

// cmd must not be null, and an empty prefix would match every command. "AT+PWROFF" has no '%', so
// it also matches any text that continues after it.
bool has_prefix(const char *cmd, const char *prefix) {
    return strncmp(cmd, prefix, strlen(prefix)) == 0;
}

// The MCU executes every command that no row knows and answers with its own text. caller names
// the dispatcher in the log.
int fac_sent_to_mcu(const char *caller, const char *cmd) {
    // A negative result means the send failed (ERR_UNKNOWN) or no answer came within 6 s
    // (ERR_TIME_OUT). Either way the Result line is "fail," followed by that code's text.
    int ret = FacBitCommonTestCase(cmd);
    if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "%s: call FacBitCommonTestCase fail,ret=%d\n", caller, ret);
        FAC_BIT_RESULT("fail,%s;\n", errno2str(ret));
        return ret;
    }
    char answer[MCU_FACTORY_TEXT_MAX];
    // The answer is copied out of the shared cache into a local buffer before it is logged and
    // reported.
    g_CacheFacBitResult.copy(answer, sizeof(answer));
    APP_LOG(LOG_LVL_NOTICE, "%s: call FacBitCommonTestCase ok,cache result=%s", caller, answer);
    // The MCU's text is passed as an argument rather than as the format, so a '%' in it is printed
    // as is. No line end is added because the answer brings its own.
    FAC_BIT_RESULT("%s", answer);
    return ret;
}

} // namespace

// Returns the first match in table order. For example, "AT+SP=50" matches row 22 ("AT+SP="), and
// both "AT+CHG_MODE=" rows lead to the same handler.
int FacCaseIndex(const char *cmd) {
    if (cmd == nullptr) {
        return -1;
    }
    for (int i = 0; i < FAC_CASE_ITEM_COUNT; ++i) {
        if (has_prefix(cmd, fac_case_items[i].case_string)) {
            return i;
        }
    }
    return -1;
}

int FacCheckCommand(const char *cmd) {
    int index = FacCaseIndex(cmd);
    // FAC_BIT_COMMAND_UNKNOWN is only internal: CheckFACCommandType turns it into
    // FAC_BIT_COMMAND_NEED_MCU.
    return index < 0 ? FAC_BIT_COMMAND_UNKNOWN : fac_case_items[index].type;
}

const ApBitCaseSingle_st *FindApBitCaseSingle(const char *cmd) {
    if (cmd == nullptr) {
        return nullptr;
    }
    // The returned pointer points into the static table, so it stays valid for the whole run.
    for (const ApBitCaseSingle_st &row : s_stApBitCaseSigle) {
        if (has_prefix(cmd, row.case_string)) {
            return &row;
        }
    }
    return nullptr;
}

int DoFacBitCaseFac(const char *cmd) {
    int index = FacCaseIndex(cmd);
    if (index < 0) {
        // Commands that no row knows still produce exactly one Result line, which the MCU's answer
        // provides.
        return fac_sent_to_mcu(__func__, cmd);
    }
    APP_LOG(LOG_LVL_NOTICE, "call fac_case_items[%d]\n", index);
    const fac_case &row = fac_case_items[index];
    // A row without a handler still classifies its command, so the MCU link may already be open
    // here. The answer is "fail,not_support;" with -1.
    if (row.fac_case_func == nullptr) {
        APP_LOG(LOG_LVL_ERR, "%s: %s has no handler in this build\n", __func__, row.case_string);
        FAC_BIT_RESULT("fail,not_support;\n");
        return -1;
    }
    // The handler writes its own Result line, and its return value becomes the command's result.
    return row.fac_case_func(cmd);
}
