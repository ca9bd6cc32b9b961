// The battery, clock and angle commands against a simulated MCU of the test's own, with the
// program's report reader running: what they answer and what reaches the MCU.
#include "fac_bit/ap/ap_fac_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit_test_util.h"
#include "sim_mcu_client.h"
#include "support/sim_mcu_run.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <sys/time.h>

namespace {

constexpr int EVENT_TIMEOUT_MS = 20000;

bool WaitFlag(uint8_t id) {
    return test_support::WaitFor([id] { return g_InitFlag[id].load() != 0; }, EVENT_TIMEOUT_MS);
}

class ApInfoLink : public test_support::SimMcuRun {
  protected:
    void SetUp() override {
        // Local time is UTC, so the clock's texts are fixed.
        setenv("TZ", "UTC0", 1);
        tzset();
        // Only what a test provokes should arrive.
        ASSERT_NO_FATAL_FAILURE(OpenLink({"7", "8", "210"}));
        ASSERT_EQ(kv_pthread_create(&stPidItem_Read), 0);
        // The reader asks for the clock when it starts; wait so that it is not counted later.
        ASSERT_TRUE(WaitFlag(RPT_RTC_ID));
    }

    void TearDown() override { CloseLink(); }

    std::string Control(const std::string &line) { return sim_.control(line); }
    size_t Count(int id) const { return sim_.journal(id).size(); }
};

TEST_F(ApInfoLink, BatteryReportAlreadyStoredIsAnsweredWithoutARequest) {
    ASSERT_EQ(Control("battery soc=55 mv=14000 ma=300"), "ok");
    ASSERT_TRUE(WaitFlag(RPT_BATTERY_INFO_ID));
    fac_test::Outcome o = fac_test::RunReported([] { return Do_BatVol("AT+BATVOL?%"); });
    EXPECT_EQ(o.out, "ok,soc,55,vol,14000,I,300;\n");
    EXPECT_EQ(Count(CMD_GET_BAT_INFO_ID), 0u);
}

TEST_F(ApInfoLink, BatteryIsAskedForWhenNoneIsStored) {
    fac_test::Outcome o = fac_test::RunReported([] { return Do_BatVol("AT+BATVOL?%"); });
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "ok,soc,80,vol,14400,I,500;\n");
    EXPECT_GE(Count(CMD_GET_BAT_INFO_ID), 1u);
}

TEST_F(ApInfoLink, UnknownChargeIsAskedForRepeatedlyThenFails) {
    ASSERT_EQ(Control("battery soc=255"), "ok");
    ASSERT_TRUE(WaitFlag(RPT_BATTERY_INFO_ID));
    fac_test::Outcome o = fac_test::RunReported([] { return Do_PWRSOC("AT+PWRSOC?%"); });
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.out, "fail;\n");
    // One request every 20 ms for a second: about 50 (fewer on a slow machine).
    const size_t requests = Count(CMD_GET_BAT_INFO_ID);
    EXPECT_GE(requests, 10u);
    EXPECT_LE(requests, 51u);
}

TEST_F(ApInfoLink, ClockQueryFormatsTheMcuClock) {
    // 600000000 s after 2000-01-01 UTC.
    ASSERT_EQ(Control("rtc 600000000 hold"), "ok");
    fac_test::Outcome o = fac_test::RunReported([] { return Do_RTC("AT+RTC=?%"); });
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "ok,2019-01-05 10:40:00;\n");
    EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\tok,2019-01-05 10:40:00;"}));
}

TEST_F(ApInfoLink, ClockQueryWithoutAnswerTimesOut) {
    ASSERT_EQ(Control("mute 14 1"), "ok");
    fac_test::Outcome o = fac_test::RunReported([] { return Do_RTC("AT+RTC=?%"); });
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.out, "fail,timeout;\n");
}

TEST_F(ApInfoLink, ClockSetSendsTheMcuTime) {
    fac_test::Outcome o =
        fac_test::RunReported([] { return Do_RTC("AT+RTC=2020,5,17,10,20,30%"); });
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "ok;\n");
    // 2020-05-17 10:20:30 UTC, shifted by the kernel's time zone, counted from 2000.
    struct timeval tv {};
    struct timezone tz {};
    gettimeofday(&tv, &tz);
    const uint32_t expected =
        static_cast<uint32_t>(1589710830 - 60 * tz.tz_minuteswest - 946684800);
    std::vector<sim_mcu::JournalItem> sets = sim_.journal(CMD_SET_RTC_ID);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].payload, sim_mcu::bytes_of(expected));
    // Refused times never reach the MCU.
    fac_test::RunReported([] { return Do_RTC("AT+RTC=2016,2,30,10,0,0%"); });
    EXPECT_EQ(Count(CMD_SET_RTC_ID), 1u);
}

TEST_F(ApInfoLink, BoardAngleFromTheMcuAttitude) {
    struct Case {
        std::string imu;
        std::string acc;
        std::string out;
    };
    const Case cases[] = {
        {"imu 0 0 0 1", "acc 0 0 9.75",
         "ok,x:0.00,0.00,0.00,y:0.00,0.00,0.00,z:9.75,9.75,9.75,a:0.00,0.00,0.00;\n"},
        // Turned by 0.3 rad about x.
        {"imu 0.149438 0 0 0.988771", "acc 0.5 -0.25 9.5",
         "ok,x:0.50,0.50,0.50,y:-0.25,-0.25,-0.25,z:9.50,9.50,9.50,a:0.30,0.30,0.30;\n"},
    };
    // Attitude reports every 10 ms once the command switches the gyro on.
    ASSERT_EQ(Control("rate 7 10"), "ok");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.imu);
        ASSERT_EQ(Control(c.imu), "ok");
        ASSERT_EQ(Control(c.acc), "ok");
        fac_test::Outcome o = fac_test::RunReported([] { return Do_BoardAngle("AT+ANGLE%"); });
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.out, c.out);
    }
    // The gyro's reports were switched on.
    std::vector<sim_mcu::JournalItem> switches = sim_.journal(CMD_SET_DEV_SWITCH_ID);
    ASSERT_FALSE(switches.empty());
    EXPECT_EQ(switches[0].payload, sim_mcu::bytes_of(uint32_t{SWITCH_GYRO | SWITCH_ACTION}));
}

TEST_F(ApInfoLink, BoardAngleFailsOnASilentOrSlowMcu) {
    const struct {
        const char *rate;
        const char *out;
    } cases[] = {
        {"rate 7 0", "fail,no_data;\n"},
        // Ten reports a second: a few within the 650 ms, not 20.
        {"rate 7 100", "fail,mcu_report_slow;\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(Control(c.rate), "ok");
        fac_test::Outcome o = fac_test::RunReported([] { return Do_BoardAngle("AT+ANGLE%"); });
        EXPECT_EQ(o.ret, -1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.log,
                  (std::vector<std::string>{"Result |\t" + std::string(c.out, strlen(c.out) - 1)}));
    }
}

} // namespace
