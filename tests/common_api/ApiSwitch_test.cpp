// Device switches reach the MCU as the masks it expects.
#include "common_api/ApiSwitch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "uart_api/mcu_link_fixture.h"

namespace {

// Simulated MCU link whose reader is started in SetUp, before any test sends a switch command.
class ApiSwitchTest : public mcu_test::SimMcuLink {
  protected:
    void SetUp() override {
        SimMcuLink::SetUp();
        start_reader();
    }

    // The mask of the last switch command the MCU received.
    uint32_t last_mask() {
        // Takes the payload of the last switch command in the simulator's journal as a 4-byte mask
        // in host byte order. It returns 0 when there is none or the size differs, so a missing
        // command fails every nonzero expectation.
        std::vector<sim_mcu::JournalItem> got = sim_.journal(CMD_SET_DEV_SWITCH_ID);
        uint32_t mask = 0;
        if (!got.empty() && got.back().payload.size() == sizeof(mask)) {
            std::memcpy(&mask, got.back().payload.data(), sizeof(mask));
        }
        return mask;
    }
};

TEST_F(ApiSwitchTest, SingleDeviceSetsOrClearsTheActionBit) {
    struct Case {
        uint32_t device;
        int enable;
        uint32_t mask;
    };
    // In these cases the mask is the device bits, with bit 0 set only when enabling: SWITCH_BUMPER
    // gives 0x3 enabled and 0x2 disabled.
    const Case cases[] = {
        {SWITCH_BUMPER, 1, 0x3},
        {SWITCH_BUMPER, 0, 0x2},
        {SWITCH_GYRO, 1, 0x801},
        {SWITCH_CLIFF | SWITCH_DROP, 0, 0x28},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(contrl_single_dev(c.device, c.enable), 0);
        EXPECT_EQ(last_mask(), c.mask) << std::hex << c.device << " " << c.enable;
    }
    // Each call sends exactly one switch command.
    EXPECT_EQ(sim_.journal(CMD_SET_DEV_SWITCH_ID).size(), 4u);
}

TEST_F(ApiSwitchTest, AllDevicesAndTheFlagThatRemembersIt) {
    EXPECT_EQ(enable_switch_all(), 0);
    // Enabling all sends every bit, and disabling all clears only bit 0; the simulator's state?
    // reply shows what it applied, 0x1ffe and then 0x0.
    EXPECT_EQ(last_mask(), 0xFFFFFFFFu);
    EXPECT_EQ(enable_all_flag.load(), 1);
    EXPECT_NE(control("state?").find("switch=0x1ffe "), std::string::npos);

    EXPECT_EQ(disable_switch_all(), 0);
    EXPECT_EQ(last_mask(), 0xFFFFFFFEu);
    EXPECT_EQ(enable_all_flag.load(), 0);
    EXPECT_NE(control("state?").find("switch=0x0 "), std::string::npos);
}

TEST_F(ApiSwitchTest, AnUnansweredSwitchCommandReportsTheTimeOut) {
    // The simulator stops answering, so the command waits out its time and reports ERR_TIME_OUT.
    ASSERT_EQ(control("silent 1"), "ok");
    EXPECT_EQ(contrl_single_dev(SWITCH_FAN, 1), ERR_TIME_OUT);
}

} // namespace
