// The battery, clock and angle commands with no MCU link: what they make of the state store and
// of attitude reports handed to the report reader's item handler, and the commands they refuse.
#include "fac_bit/ap/ap_fac_case.h"

#include "common_api/ApiPthread.h"
#include "fac_bit_test_util.h"
#include "thread/ThreadRead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

class ApInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetMcuStateStore();
        ResetReadState();
        g_exit_process.store(0);
    }
    void TearDown() override {
        ResetReadState();
        ResetMcuStateStore();
    }
};

void StoreBattery(uint8_t soc, uint16_t mv, uint16_t ma) {
    Bat_st bat{};
    bat.u8Soc = soc;
    bat.u16VolVal = mv;
    bat.u16IVal = ma;
    deal_mcu_item(RPT_BATTERY_INFO_ID, reinterpret_cast<const uint8_t *>(&bat), sizeof(bat));
}

// An attitude report of a board turned by angle (radians) about the x or the y axis.
GyroOdo_st Attitude(float ax, float ay, float az, double angle, bool about_x) {
    GyroOdo_st report{};
    report.acc[0] = ax;
    report.acc[1] = ay;
    report.acc[2] = az;
    const float s = static_cast<float>(std::sin(angle / 2));
    report.quat[about_x ? 0 : 1] = s;
    report.quat[3] = static_cast<float>(std::cos(angle / 2));
    return report;
}

// Hands reports to the reader's item handler, one every period, cycling through them, until
// stopped.
class AttitudeFeeder {
  public:
    AttitudeFeeder(std::vector<GyroOdo_st> cycle, int period_us)
        : cycle_(std::move(cycle)), thread_([this, period_us] {
              for (size_t i = 0; !stop_.load(); ++i) {
                  const GyroOdo_st &report = cycle_[i % cycle_.size()];
                  deal_mcu_item(RPT_GYRO_ODO_ID, reinterpret_cast<const uint8_t *>(&report),
                                sizeof(report));
                  usleep(period_us);
              }
          }) {}
    ~AttitudeFeeder() {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::vector<GyroOdo_st> cycle_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ApInfo, BatteryAnswersFromTheStoredReport) {
    StoreBattery(55, 14000, 300);
    fac_test::Outcome o = fac_test::RunReported([] { return Do_BatVol("AT+BATVOL?%"); });
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "ok,soc,55,vol,14000,I,300;\n");
    EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\tok,soc,55,vol,14000,I,300;"}));
}

TEST_F(ApInfo, BatteryWithoutAKnownChargeTimesOut) {
    // No report at all, then one whose charge the MCU does not know.
    for (bool reported : {false, true}) {
        SCOPED_TRACE(reported);
        if (reported) {
            StoreBattery(BAT_SOC_UNKNOWN, 14000, 300);
        }
        fac_test::Outcome o = fac_test::RunReported([] { return Do_BatVol("AT+BATVOL?%"); });
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.out, "fail,timeout;\n");
    }
    fac_test::Outcome o = fac_test::RunReported([] { return Do_PWRSOC("AT+PWRSOC?%"); });
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.out, "fail;\n");
    EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\tfail;"}));
}

TEST_F(ApInfo, StateOfChargeAlone) {
    StoreBattery(100, 16000, 0);
    fac_test::Outcome o = fac_test::RunReported([] { return Do_PWRSOC("AT+PWRSOC?%"); });
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "ok,100;\n");
    EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\tok,100;"}));
}

TEST_F(ApInfo, ClockSettingsThatAreNoValidTimeAreRefused) {
    const char *commands[] = {
        "AT+RTC=2016,2,30,10,0,0%", // no such day
        "AT+RTC=2015,6,1,10,0,0%",  // before 2016
        "AT+RTC=2020,1,1,10,0%",    // five fields
        "AT+RTC=2020,1,1,10,60,0%", // no such minute
        "AT+RTC=%",
        "AT+RTC=2200,1,1,0,0,0%",          // after the MCU clock's last second
        "AT+RTC=2136,12,31,0,0,0%",        // likewise
        "AT+RTC=4294969312,1,1,10,0,0%",   // a year whose low 32 bits are 2016
        "AT+RTC=2020,4294967297,1,0,0,0%", // a month whose low 32 bits are 1
    };
    for (const char *cmd : commands) {
        SCOPED_TRACE(cmd);
        fac_test::Outcome o = fac_test::RunReported([cmd] { return Do_RTC(cmd); });
        EXPECT_EQ(o.ret, -1);
        EXPECT_EQ(o.out, "fail,Invalid_time;\n");
        EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\tfail,Invalid_time;"}));
    }
}

TEST_F(ApInfo, BoardAngleGivesMinimumMeanAndMaximum) {
    // Any 20 reports in a row hold each of the four five times, wherever the command starts
    // taking them; the tilt is the turn about x (roll) or y (pitch).
    AttitudeFeeder feeder({Attitude(1, -1, 9.5f, 0.1, true), Attitude(2, -2, 9.75f, 0.2, false),
                           Attitude(3, -3, 10, 0.3, true), Attitude(4, -4, 9.75f, 0.4, false)},
                          1000);
    fac_test::Outcome o = fac_test::RunReported([] { return Do_BoardAngle("AT+ANGLE%"); });
    EXPECT_EQ(o.ret, 0);
    const std::string payload =
        "ok,x:1.00,2.50,4.00,y:-4.00,-2.50,-1.00,z:9.50,9.75,10.00,a:0.10,0.25,0.40;";
    EXPECT_EQ(o.out, payload + "\n");
    EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\t" + payload}));
}

TEST_F(ApInfo, BoardAngleWithoutReportsHasNoData) {
    fac_test::Outcome o = fac_test::RunReported([] { return Do_BoardAngle("AT+ANGLE%"); });
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.out, "fail,no_data;\n");
}

TEST_F(ApInfo, HandlersRefuseCommandsNotTheirOwn) {
    struct Case {
        int (*handler)(const char *);
        const char *cmd;
    };
    const Case cases[] = {
        {Do_PWRSOC, "AT+PWRSOC?%x"}, {Do_BoardAngle, "AT+ANGLE?%"}, {Do_SWD, "AT+SWD%x"},
        {Do_Speaker, "AT+SP=2%"},    {Do_Speaker, "AT+SP%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        fac_test::Outcome o = fac_test::RunReported([&c] { return c.handler(c.cmd); });
        EXPECT_EQ(o.ret, -1);
        EXPECT_EQ(o.out, "fail,not_support;\n");
        EXPECT_EQ(o.log, (std::vector<std::string>{"Result |\tfail,not_support;"}));
    }
}

TEST(IsInitData, AllBytesEqualTheValue) {
    const uint8_t zeros[4] = {0, 0, 0, 0};
    const uint8_t last_set[4] = {0, 0, 0, 1};
    EXPECT_EQ(is_init_data(zeros, 0, 4), 1);
    EXPECT_EQ(is_init_data(last_set, 0, 4), 0);
    EXPECT_EQ(is_init_data(last_set, 0, 3), 1);
    fac_test::Outcome o = fac_test::RunReported([] { return is_init_data(nullptr, 0, 4); });
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.out, "fail,is_init_data_para;\n");
}

} // namespace
