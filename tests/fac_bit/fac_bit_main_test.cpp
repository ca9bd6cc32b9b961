// Which commands need the MCU, which row runs them, and how the dispatcher answers commands
// that it cannot run in this build.
#include "fac_bit/fac_bit_main.h"

#include "common_mcu.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "fac_bit/ap/ap_fac_case.h"
#include "fac_bit/ap/compass_case.h"
#include "fac_bit/ap/sysmode_case.h"
#include "fac_bit/ap/wifi_case.h"
#include "fac_bit/bit/bit_main.h"
#include "fac_bit/fac/fac_main.h"
#include "fac_bit_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int W = FAC_BIT_COMMAND_WITHOUT_MCU;
constexpr int M = FAC_BIT_COMMAND_NEED_MCU;
constexpr int NO_ROW = -1;

struct Classified {
    const char *cmd;
    int type;         // CheckFACCommandType
    int row;          // FacCaseIndex
    fac_callback run; // the row's handler, where it is part of the program
};

// Every row of the factory table, each found by its own string (so the order is the table's)
// or by a command that carries an argument behind the prefix.
const Classified kFactoryRows[] = {
    {"AT+BATVOL?%", M, 0, Do_BatVol},
    {"AT+SWD%", W, 1, Do_SWD},
    {"AT+LIST=/tmp%", W, 2, Do_List},
    {"AT+KILL6=42%", W, 3, Do_Kill6},
    {"AT+PS%", W, 4, Do_Ps},
    {"AT+TOP%", W, 5, Do_Top},
    {"AT+DF%", W, 6, Do_Df},
    {"AT+FREE%", W, 7, Do_Free},
    {"AT+RE_DEFAULT%", W, 8, Do_RestoreDefault},
    {"AT+OSVER?%", W, 9, Do_OS_Version},
    {"AT+WRITEDFT%", W, 10, Do_WriteDefault},
    {"AT+WRITEOVER%", W, 11, Do_WriteOver},
    {"AT+SYSPWD=secret%", W, 12, Do_SysPwd},
    {"AT+APNORMAL%", W, 13, Do_APNORMAL},
    {"AT+FULLINFO%", M, 14, Do_FullInfo},
    {"AT+APFAC%", W, 15, Do_APFAC},
    {"AT+PWROFF=0%", M, 16, Do_SHUTDOWN},
    {"AT+ANGLE%", M, 17, Do_BoardAngle},
    {"AT+PWRSOC?%", M, 18, Do_PWRSOC},
    {"AT+COMPASS%", W, 19, Do_Compass},
    {"AT+APID?%", W, 20, Do_ApChipID},
    {"AT+WIFI_LED=1%", W, 21, Do_Wifi},
    {"AT+SP=1%", W, 22, Do_Speaker},
    {"AT+LDS_PWM=1%", W, 23, Do_LDS},
    {"AT+RTC=2024-01-02 03:04:05%", M, 24, Do_RTC},
    {"AT+CHG_MODE=M%", M, 25, Do_FacAPCase_Change_Mode},
    {"AT+CHG_MODE=N%", M, 26, Do_FacAPCase_Change_Mode},
};

TEST(CheckFACCommandType, EveryFactoryRowGivesItsTypeAndHandler) {
    for (const Classified &c : kFactoryRows) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(CheckFACCommandType(c.cmd), c.type);
        ASSERT_EQ(FacCaseIndex(c.cmd), c.row);
        if (c.run != nullptr) {
            EXPECT_EQ(fac_case_items[c.row].fac_case_func, c.run);
        }
    }
}

TEST(CheckFACCommandType, PrefixRules) {
    const Classified cases[] = {
        // Rows ending in '%' also take characters behind the '%'.
        {"AT+PS%-aux", W, 4, nullptr},
        {"AT+WRITEDFT%x", W, 10, nullptr},
        // A shorter text matches no row: the MCU's.
        {"AT+P%", M, NO_ROW, nullptr},
        {"AT+PS", M, NO_ROW, nullptr},
        {"AT+CHG_MODE=X%", M, NO_ROW, nullptr},
        {"AT+BATVOL%", M, NO_ROW, nullptr},
        {"AT+EXFAC%", M, NO_ROW, nullptr},
        // The prefix is compared as it stands: no case folding.
        {"at+ps%", M, NO_ROW, nullptr},
        // "AT+PWROFF" ends in neither '=' nor '%' and takes any tail.
        {"AT+PWROFF%", M, 16, nullptr},
        {"AT+SP=0%", W, 22, nullptr},
        {"AT+WIFI_SIG?%", W, 21, nullptr},
    };
    for (const Classified &c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(CheckFACCommandType(c.cmd), c.type);
        EXPECT_EQ(FacCaseIndex(c.cmd), c.row);
    }
}

TEST(CheckFACCommandType, BitCommands) {
    struct Case {
        const char *cmd;
        int type;
        int bit_table; // BitCheckCommand
        bool ap_case;
    };
    const Case cases[] = {
        {"AT#LDS_DOCK%", M, M, true},
        {"AT#LDS_DOCK%1", M, M, true},
        {"AT#BIT%", M, M, false},
        {"AT#AUTO_BIT%", M, M, false},
        // Not the sequences: single MCU tests.
        {"AT#BIT%x", M, FAC_BIT_COMMAND_UNKNOWN, false},
        {"AT#AUTO_BIT", M, FAC_BIT_COMMAND_UNKNOWN, false},
        {"AT#WHEELOC=0,1,500%", M, FAC_BIT_COMMAND_UNKNOWN, false},
        {"AT#LDS_DOC%", M, FAC_BIT_COMMAND_UNKNOWN, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(CheckFACCommandType(c.cmd), c.type);
        EXPECT_EQ(BitCheckCommand(c.cmd), c.bit_table);
        const ApBitCaseSingle_st *row = FindApBitCaseSingle(c.cmd);
        EXPECT_EQ(row != nullptr, c.ap_case);
        if (row != nullptr) {
            EXPECT_EQ(row->bit_case_func, Do_BitAPCase);
        }
        // A BIT command never lands on a factory row.
        EXPECT_EQ(FacCaseIndex(c.cmd), NO_ROW);
    }
}

TEST(CheckFactoryMode, FamilyFromTheFirstThreeCharacters) {
    const std::pair<const char *, int> cases[] = {
        {"AT+BATVOL?%", FAC_BIT_TYPE_FAC}, {"AT#BIT%", FAC_BIT_TYPE_BIT}, {"AT+", FAC_BIT_TYPE_FAC},
        {"AT*X%", ERR_UNSUPPORT},          {"AT", ERR_UNSUPPORT},         {"", ERR_UNSUPPORT},
        {"BT+X%", ERR_UNSUPPORT},
    };
    for (const auto &[cmd, family] : cases) {
        EXPECT_EQ(CheckFactoryMode(cmd), family) << cmd;
    }
}

// Commands that cannot run in this build end in one clear Result line and a failure.
TEST(DoFacBitCase, CommandsWithoutHandlerAreAnsweredNotSupported) {
    for (const char *cmd : {"AT*X%"}) {
        SCOPED_TRACE(cmd);
        fac_test::Outcome o = fac_test::RunReported([cmd] { return DoFacBitCase(cmd); });
        EXPECT_EQ(o.ret, -1);
        EXPECT_EQ(o.out, "fail,not_support;\n");
        EXPECT_EQ(o.log, std::vector<std::string>{"Result |\tfail,not_support;"});
    }
}

} // namespace
