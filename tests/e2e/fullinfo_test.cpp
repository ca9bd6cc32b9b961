// "AT+FULLINFO%" given to the whole tool in the bench, against a complete simulated robot
// (MCU, LDS, Wi-Fi interface, system files) and against robots that miss one item.
#include "bench.h"
#include "fac_bit/command_log_lines.h"
#include "sim_mcu_client.h"
#include "support/test_support.h"

#include "data_parse.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/utsname.h>

namespace {

using namespace std::chrono_literals;

constexpr const char *REPORT_FILE = "/mnt/data/korvanel/kvlog/FullInfo.txt";
constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *COMMAND = "AT+FULLINFO%";

// The simulated MCU's firmware text as the library reads it from a simulated MCU of our own.
std::string SimFirmwareText() {
    test_support::TempDir dir;
    sim_mcu::Client sim;
    if (!sim.start(dir.path())) {
        return "sim_mcu did not start";
    }
    setenv("MCU_PROBE_MCU_TTY", sim.link().c_str(), 1);
    std::string text = "no link";
    FwInfo_st fw{};
    if (init_uart() == 0) {
        text = check_version(&fw) >= 0 ? FwInfo2Str(&fw) : "no version";
        close_uart();
    }
    unsetenv("MCU_PROBE_MCU_TTY");
    sim.stop();
    return text;
}

std::string KernelRelease() {
    struct utsname uts {};
    uname(&uts);
    return uts.release;
}

// The 25 lines of the complete robot below.
std::vector<std::string> CompleteReport() {
    return {
        "MacAddr=02:00:00:00:00:01",
        "BootLoaderVer=V1.0.3",
        "KernelVer=" + KernelRelease(),
        "KernelBuildTime=1700000000",
        "EMMC=EMMC-8GB-R1",
        "DDR=DDR3-512MB",
        "CompassID=st480",
        "ApVer=2.4.1_0042",
        "LdsVer=1.515",
        "LdsID=KVL-S1-00000001234",
        "McuVer=" + SimFirmwareText(),
        "TestInfo=1200000a",
        "PN=SIMPN-0001",
        "RTC=600000000",
        "McuID=STM32",
        "BatID=DSY_LG",
        "GyroID=BOSCH_BMI160",
        "ChargerID=BQ24773",
        "AccCal=1,-2,3",
        "GyroCal=1.000000",
        "WallSensorCal=1.250000",
        "CliffCal1=500",
        "CliffCal2=510",
        "CliffCal3=520",
        "CliffCal4=530",
    };
}

std::string Lines(const std::vector<std::string> &lines, size_t count) {
    std::string text;
    for (size_t i = 0; i < count && i < lines.size(); ++i) {
        text += lines[i] + "\n";
    }
    return text;
}

// The bench's robot (boot_ver V1.0.3, hwinfo, zImage of 1700000000) with the simulated MCU
// (clock held, test information 01 02 00 00 00 00 00 0a), the simulated LDS and wlan0.
bench::RunSetup Robot(const std::string &mcu_state = {}) {
    bench::RunSetup setup;
    setup.argv = {"mcu_probe", "-t", COMMAND};
    setup.mcu = true;
    setup.mcu_state = "rtc 600000000 hold\ntestinfo 010200000000000a\n" + mcu_state;
    setup.services.push_back({.name = "sim_lds", .argv = {SIM_LDS, "--link", "/dev/ttyS1"}});
    setup.interfaces["wlan0"] = "02:00:00:00:00:01";
    setup.files["/opt/korvanel/buildnumber"] = bench::File("2.4.1_0042 release\n");
    setup.timeout = 60s;
    return setup;
}

void ExpectAnswer(const bench::Result &r, const std::string &payload) {
    EXPECT_EQ(r.out, payload + "\n");
    EXPECT_EQ(
        fac_test::StampedLines(r.File(COMMAND_LOG)),
        (std::vector<std::string>{std::string("Command |\t") + COMMAND, "Result |\t" + payload}));
}

class FullInfo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { complete_ = new std::vector<std::string>(CompleteReport()); }
    static void TearDownTestSuite() {
        delete complete_;
        complete_ = nullptr;
    }
    static std::vector<std::string> *complete_;
};
std::vector<std::string> *FullInfo::complete_ = nullptr;

TEST_F(FullInfo, CompleteRobotGivesEveryLine) {
    bench::Result r = bench::Run(Robot());
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    ExpectAnswer(r, "ok;");
    EXPECT_EQ(r.File(REPORT_FILE), Lines(*complete_, 25));
}

TEST_F(FullInfo, MissingItemsEndTheReport) {
    struct Case {
        const char *name;
        std::function<void(bench::RunSetup &)> change;
        std::string payload;
        size_t lines;                     // of the complete report; a failure leaves none
        std::vector<std::string> differs; // lines replaced, "N=text" (1-based)
    };
    const Case cases[] = {
        {"no boot_ver on the kernel command line",
         [](bench::RunSetup &s) { s.cmdline = "console=ttyS0,115200 root=/dev/mmcblk0p7\n"; },
         "ok;",
         25,
         {"2=BootLoaderVer=Unknown"}},
        {"blank after EMMC:",
         [](bench::RunSetup &s) {
             s.hwinfo = "EMMC: EMMC-8GB-R1\nDDR:DDR3-512MB\nCompass:st480\n";
         },
         "fail,EMMC;",
         0,
         {}},
        {"no device information from the MCU",
         [](bench::RunSetup &s) { *s.mcu_state += "mute 13 1\n"; },
         "fail,DEVINFO;",
         0,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Robot();
        c.change(setup);
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        ExpectAnswer(r, c.payload);
        std::vector<std::string> expected = *complete_;
        for (const std::string &d : c.differs) {
            const size_t eq = d.find('=');
            expected[std::stoul(d.substr(0, eq)) - 1] = d.substr(eq + 1);
        }
        EXPECT_EQ(r.File(REPORT_FILE), Lines(expected, c.lines));
    }
}

TEST_F(FullInfo, AReportThatCannotBeWrittenIsAFailure) {
    // The data partition is full: the file the report is written to before it takes its name
    // stands for a device that takes no byte. A report of an earlier run does not survive as
    // this one's answer.
    bench::RunSetup setup = Robot();
    setup.dev_nodes.push_back("/dev/full");
    setup.files[REPORT_FILE] = bench::File("MacAddr=earlier run\n");
    const std::string libc = "import ctypes; l = ctypes.CDLL(None, use_errno=True); ";
    const std::string part = std::string(REPORT_FILE) + ".part";
    const std::string report = "b'" + part + "'";
    setup.argv = {
        "sh", "-c",
        "touch " + part + " && /usr/bin/python3 -c \"" + libc + "assert l.mount(b'/dev/full', " +
            report + ", None, 4096, None) == 0\" && mcu_probe -t '" + COMMAND +
            "'; s=$?; /usr/bin/python3 -c \"" + libc + "l.umount2(" + report + ", 0)\"; exit $s"};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    ExpectAnswer(r, "fail,write_MacAddr;");
    EXPECT_EQ(r.File(REPORT_FILE), "");
}

} // namespace
