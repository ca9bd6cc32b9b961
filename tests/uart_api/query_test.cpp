// The questions asked before the report reader runs, against the simulated MCU.
#include "mcu_link_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class QueryTest : public mcu_test::SimMcuLink {
  protected:
    // Drops what earlier cases left in the receive ring.
    void drain() {
        // Each empty get_package returns 0 after its short wait, ending the loop; without this a
        // report left by the previous case could be read as the answer to the next question.
        uint8_t buf[4096];
        while (get_package(buf, sizeof(buf)) > 0) {
        }
    }
};

// The library accepts exactly major 3, minor 0; another minor under major 3 gives
// ERR_VERSION_COMPATIBLE, any other major ERR_VERSION_IMCOMPATIBLE, and the reported version is
// copied out in each of these cases.
TEST_F(QueryTest, CheckVersionJudgesTheFirmwareTheMcuReports) {
    struct Case {
        const char *what;
        const char *setup;
        int expected;
        int major; // version copied to the caller, -1 when none
        int minor;
    };
    const Case cases[] = {
        {"same link revision", "fw 3.0.12", 0, 3, 0},
        {"same major, other minor", "fw 3.1.0", ERR_VERSION_COMPATIBLE, 3, 1},
        {"older major", "fw 2.9.9", ERR_VERSION_IMCOMPATIBLE, 2, 9},
        {"newer major", "fw 4.0.0", ERR_VERSION_IMCOMPATIBLE, 4, 0},
        {"no version report", "fw-silent 1", ERR_CANT_GET, -1, -1},
        {"upgrade loader", "mode loader", ERR_MCU_IN_UPGREADE_MODE, -1, -1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(control(c.setup), "ok") << c.what;
        drain();
        // Zeroed, so a case with no version copied still reads major 0.
        FwInfo_st fw{};
        EXPECT_EQ(check_version(&fw), c.expected) << c.what;
        if (c.major >= 0) {
            EXPECT_EQ(fw.stFirmwareVer.FirmwareVerMajor, c.major) << c.what;
            EXPECT_EQ(fw.stFirmwareVer.FirmwareVerMinor, c.minor) << c.what;
            EXPECT_STREQ(fw.stFirmwareVer.FirmwareBuilder, "sim") << c.what;
        } else {
            EXPECT_EQ(fw.stFirmwareVer.FirmwareVerMajor, 0) << c.what;
        }
    }
    // A null destination is refused with ERR_PARA.
    EXPECT_EQ(check_version(nullptr), ERR_PARA);
}

TEST_F(QueryTest, CheckMcuModeReturnsTheReportedMode) {
    struct Case {
        const char *setup;
        int expected;
    };
    const Case cases[] = {
        {"mode normal", SYS_MODE_NORMAL},
        {"mode auto_bit", SYS_MODE_AUTO_BIT},
        {"mode 35", SYS_MODE_RESET_SOFT_ONLY},
        {"mode loader", ERR_MCU_IN_UPGREADE_MODE},
        {"silent 1", ERR_CANT_GET},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(control(c.setup), "ok") << c.setup;
        drain();
        // Loader mode and silence come back as error codes rather than as modes.
        EXPECT_EQ(check_mcu_mode(), c.expected) << c.setup;
    }
}

TEST_F(QueryTest, QuestionsAnswerTheMcusOwnRequestsOnTheWay) {
    // No reader runs in this test, so any answer in the journal must have been sent by
    // check_mcu_mode itself.
    ASSERT_EQ(control("request 1"), "ok");
    EXPECT_EQ(check_mcu_mode(), SYS_MODE_NORMAL);
    EXPECT_TRUE(sim_.wait_journal(
        [](const std::vector<sim_mcu::JournalItem> &j) {
            for (const auto &item : j) {
                if (item.id == COMM_ANSWER_ID) {
                    return true;
                }
            }
            return false;
        },
        2000));
}

TEST_F(QueryTest, IdleAndWakeupAreAcknowledgedModeCommands) {
    // The mode reports after each command arrive through the reader, which keeps them for
    // wait_item.
    start_reader();
    struct Case {
        int (*call)(void);
        const char *refuse;
        int reported;
    };
    const Case cases[] = {
        {mcu_idle, "refuse-mode 0", SYS_MODE_IDLE},
        {mcu_wakeup, "refuse-mode 0", SYS_MODE_NORMAL},
        {mcu_idle, "refuse-mode 1", SYS_MODE_NORMAL},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(control(c.refuse), "ok");
        // Cleared so that wait_item sees only the mode report caused by this case.
        clear_items();
        // Returns 0 even when the MCU refuses the change: the acknowledgement does not mean the
        // mode was taken, which the third case shows by the mode staying normal.
        EXPECT_EQ(c.call(), 0);
        std::vector<uint8_t> mode;
        ASSERT_TRUE(wait_item(RPT_SYS_MODE_ID, &mode));
        ASSERT_EQ(mode.size(), sizeof(SysMode_st));
        EXPECT_EQ(mode[7], c.reported) << c.refuse;
    }
    ASSERT_EQ(control("silent 1"), "ok");
    // With the MCU silent, the acknowledged mode command runs out of retries.
    EXPECT_EQ(mcu_idle(), ERR_TIME_OUT);
}

} // namespace
