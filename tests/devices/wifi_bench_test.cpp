// The Wi-Fi factory commands through the whole tool, and the Wi-Fi BIT worker through the case
// runner, inside the bench: iw, ifconfig, insmod and the start script are stubs that journal
// their calls, wlan0 is a link of the bench's own network namespace.
#include "bench.h"

#include "common_mcu.h"
#include "uart_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/utsname.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The tool writes each payload into this log behind "Result |\t".
constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *DEVICE_CONF = "/mnt/default/device.conf";
// The bench redirects this node so that what the tool writes to it can be read back afterwards.
constexpr const char *LED_NODE = "/sys/bus/platform/devices/kv_leds/kvleds";
// These are the call lines exactly as the stub journal records them. CallsOf matches them as
// prefixes.
constexpr const char *IW_CALL = "iw wlan0 scan";
constexpr const char *UP_CALL = "ifconfig wlan0 up";
// /proc/modules of a robot whose Wi-Fi driver is not loaded.
constexpr const char *MODULES_WITHOUT_WIFI = "st480 16384 0 - Live 0xbf000000 (O)\n";

// Runs the whole tool on one AT command. Callers then add stubs, files, modules or redirects to
// the returned setup.
bench::RunSetup Probe(const std::string &command) {
    bench::RunSetup setup;
    setup.argv = {"mcu_probe", "-t", command};
    return setup;
}

// Keeps the journaled stub calls that start with name, in call order. "iw" therefore matches every
// iw invocation, and UP_CALL matches only the bring-up.
std::vector<std::string> CallsOf(const bench::Result &r, const std::string &name) {
    std::vector<std::string> calls;
    for (const std::string &line : r.StubLines()) {
        if (line.rfind(name, 0) == 0) {
            calls.push_back(line);
        }
    }
    return calls;
}

// The payload arrives on stdout and, behind "Result |\t", in the command log.
void ExpectPayload(const bench::Result &r, const std::string &payload) {
    // A run that did not finish, or that left leftovers, fails here before the payload is
    // compared.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.leftovers.empty()) << r.error;
    EXPECT_EQ(r.out, payload) << r.err;
    // The command log must be among the collected files; a missing log fails the test.
    auto log = r.files.find(COMMAND_LOG);
    ASSERT_NE(log, r.files.end());
    EXPECT_THAT(log->second, HasSubstr("Result |\t" + payload));
}

// The insmod path expected from the tool is built from this release:
// /lib/modules/<release>/8189es.ko.
std::string KernelRelease() {
    utsname name{};
    uname(&name);
    return name.release;
}

// The payload shows the strongest reading that passes. Passing takes one scan; a failing verdict
// takes three. -59.99 passes but -60.00 does not, so the limit is strictly above -60. A line of
// 0.00 dBm does not pass either.
TEST(WifiSignal, PayloadFollowsTheStrongestPassingLine) {
    struct Case {
        const char *iw_output;
        const char *payload;
        size_t scans; // iw runs until the verdict
    };
    // -59.99 is printed as -59.990002 because the reading is formatted with six decimals.
    const Case cases[] = {
        {"\tsignal: -59.99 dBm\n", "ok,-59.990002dBM\n", 1},
        {"\tsignal: -75.00 dBm\n\tsignal: -42.50 dBm\n", "ok,-42.500000dBM\n", 1},
        {"\tsignal: -60.00 dBm\n", "fail,signal_low;\n", 3},
        {"\tsignal: 0.00 dBm\n\tsignal: -81.00 dBm\n", "fail,signal_low;\n", 3},
        {"", "fail,no_signal;\n", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iw_output);
        bench::RunSetup setup = Probe("AT+WIFI_SIG?%");
        // The listing names wlan0, so the interface counts as already up.
        setup.stubs["ifconfig"].output = "wlan0     Link encap:Ethernet\n";
        setup.stubs["iw"].output = c.iw_output;
        bench::Result r = bench::Run(setup);
        ExpectPayload(r, c.payload);
        EXPECT_EQ(CallsOf(r, "iw").size(), c.scans);
        // wlan0 was up: nothing is loaded or brought up.
        EXPECT_TRUE(CallsOf(r, "insmod").empty());
        EXPECT_TRUE(CallsOf(r, UP_CALL).empty());
    }
}

// The scan prints only after 1.2 s. The tool still takes that output from its single scan instead
// of scanning again.
TEST(WifiSignal, SlowScanOutputIsWaitedFor) {
    bench::RunSetup setup = Probe("AT+WIFI_SIG?%");
    setup.stubs["ifconfig"].output = "wlan0\n";
    setup.stubs["iw"].script = "sleep 1.2; printf '\\tsignal: -48.00 dBm\\n'";
    bench::Result r = bench::Run(setup);
    ExpectPayload(r, "ok,-48.000000dBM\n");
    EXPECT_EQ(CallsOf(r, "iw").size(), 1u);
}

// The module list lacks the Wi-Fi driver, and the default ifconfig stub prints no wlan0, so the
// tool must load the driver and bring the interface up.
TEST(WifiSignal, DownInterfaceWithoutDriverIsLoadedAndBroughtUp) {
    bench::RunSetup setup = Probe("AT+WIFI_SIG?%");
    setup.modules = MODULES_WITHOUT_WIFI;
    // ifconfig without arguments lists no wlan0; "ifconfig wlan0 up" succeeds.
    setup.stubs["iw"].output = "\tsignal: -41.00 dBm\n";
    bench::Result r = bench::Run(setup);
    ExpectPayload(r, "ok,-41.000000dBM\n");
    const std::vector<std::string> lines = r.StubLines();
    // The order matters: list the interfaces, load the driver, bring wlan0 up, then scan.
    EXPECT_THAT(lines,
                ElementsAre("ifconfig", "insmod /lib/modules/" + KernelRelease() + "/8189es.ko",
                            UP_CALL, IW_CALL));
}

// Every "ifconfig wlan0 ..." call exits 3, while the plain listing exits 0 without naming wlan0.
// The bring-up is retried until it gives up with fail,init.
TEST(WifiSignal, InterfaceThatNeverComesUpFailsInit) {
    bench::RunSetup setup = Probe("AT+WIFI_SIG?%");
    setup.stubs["ifconfig"].script = "[ \"$1\" = wlan0 ] && exit 3; exit 0";
    const auto start = std::chrono::steady_clock::now();
    bench::Result r = bench::Run(setup);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ExpectPayload(r, "fail,init;\n");
    // The command's exit status, not the raw wait status.
    EXPECT_NE(r.File("/mnt/data/korvanel/kvlog/mcu_probe.log").find(",ret=3,retry 0"),
              std::string::npos);
    EXPECT_EQ(CallsOf(r, UP_CALL).size(), 10u);
    EXPECT_TRUE(CallsOf(r, "iw").empty());
    // Ten retries 500 ms apart.
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 40s);
}

// When insmod fails, the tool reports fail,init at once and never tries to bring wlan0 up.
TEST(WifiSignal, DriverThatCannotBeLoadedFailsInit) {
    bench::RunSetup setup = Probe("AT+WIFI_SIG?%");
    setup.modules = MODULES_WITHOUT_WIFI;
    setup.stubs["insmod"].exit_status = 1;
    bench::Result r = bench::Run(setup);
    ExpectPayload(r, "fail,init;\n");
    EXPECT_TRUE(CallsOf(r, UP_CALL).empty());
}

// The address comes from the mac= line of device.conf, and a last line without a newline still
// counts. An empty value gives mac_read, no mac line gives no_mac, an empty file gives read, and a
// missing file gives open.
TEST(WifiMac, ReportsTheStoredAddress) {
    struct Case {
        std::optional<std::string> conf;
        const char *payload;
    };
    const Case cases[] = {
        {"sn=R1234\nmac=AA:BB:CC:DD:EE:FF\nssid=x\n", "ok,AA:BB:CC:DD:EE:FF;\n"},
        {"mac=AA:BB:CC:DD:EE:FF", "ok,AA:BB:CC:DD:EE:FF;\n"},
        {"mac=\nssid=x\n", "fail,mac_read;\n"},
        {"sn=R1234\n", "fail,no_mac;\n"},
        {"", "fail,read;\n"},
        {std::nullopt, "fail,open;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf.value_or("(none)"));
        bench::RunSetup setup = Probe("AT+WIFI_MAC%");
        if (c.conf) {
            setup.files[DEVICE_CONF] = *c.conf;
        }
        ExpectPayload(bench::Run(setup), c.payload);
    }
}

// The start script runs twice, first with -c and then without arguments. The payload is wlan0's
// hardware address.
TEST(WifiOn, StartsTheStackAndReportsTheInterfaceAddress) {
    bench::RunSetup setup = Probe("AT+WIFI_ON%");
    setup.interfaces["wlan0"] = "02:5e:a1:b2:c3:d4";
    bench::Result r = bench::Run(setup);
    ExpectPayload(r, "ok,02:5e:a1:b2:c3:d4;\n");
    EXPECT_THAT(r.StubLines(), ElementsAre("wifi_start.sh -c", "wifi_start.sh"));
}

// In the first case, the -c call fails, the plain call succeeds, and no wlan0 exists, so the
// address read fails. In the second case, the plain call exits 3 and gives fail,Init even though
// wlan0 is present.
TEST(WifiOn, Failures) {
    struct Case {
        const char *script; // the start script
        bool interface;
        const char *payload;
    };
    const Case cases[] = {
        // Only the second call's status counts.
        {"[ \"$1\" = -c ] && exit 1; exit 0", false, "fail,mac;\n"},
        {"[ \"$1\" = -c ] || exit 3", true, "fail,Init;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        bench::RunSetup setup = Probe("AT+WIFI_ON%");
        // The stub is registered under the script's full path, the one the tool runs.
        setup.stubs["/opt/korvanel/wlan/wifi_start.sh"].script = c.script;
        if (c.interface) {
            setup.interfaces["wlan0"] = "02:00:00:00:00:01";
        }
        ExpectPayload(bench::Run(setup), c.payload);
    }
}

// LED commands write "led0 on" or "led0 off" to the node. Unsupported commands leave it empty. A
// missing node fails with a colon after "fail" and the errno text.
TEST(WifiCommand, LedAndUnknownCommands) {
    struct Case {
        const char *command;
        bool led_node;
        const char *payload;
        const char *led_text;
    };
    // The expected text comes from errno2str, so it follows whatever that function returns for
    // ERR_OPEN.
    const std::string no_node = std::string("fail:") + errno2str(ERR_OPEN) + ";\n";
    const Case cases[] = {
        {"AT+WIFI_LED=1%", true, "ok;\n", "led0 on"},
        {"AT+WIFI_LED=0%", true, "ok;\n", "led0 off"},
        {"AT+WIFI_LED=1%", false, no_node.c_str(), nullptr},
        {"AT+WIFI_LED=2%", true, "fail,not_support;\n", ""},
        {"AT+WIFI_SIG%", true, "fail,not_support;\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        bench::RunSetup setup = Probe(c.command);
        // An empty string makes the node exist as an empty file; no value leaves it absent.
        setup.redirects[LED_NODE] =
            c.led_node ? std::optional<std::string>("") : std::optional<std::string>();
        bench::Result r = bench::Run(setup);
        ExpectPayload(r, c.payload);
        // A null led_text means the node is absent and there is nothing to read back.
        if (c.led_text != nullptr) {
            EXPECT_EQ(r.redirected[LED_NODE], c.led_text);
        }
    }
}

// Lines of the driver's own steps, without the worker's diagnostics.
std::vector<std::string> DriverLines(const std::string &out) {
    // Keeps only lines that begin with one of the driver's step prefixes, in output order. This
    // drops the worker's own log lines.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        for (const char *step : {"start=", "result=", "stop=", "exited"}) {
            if (line.rfind(step, 0) == 0) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

// Runs the Wi-Fi driver with the given step words as its arguments.
bench::RunSetup Driver(std::vector<std::string> steps) {
    bench::RunSetup setup;
    setup.argv = {WIFI_DRIVER};
    setup.argv.insert(setup.argv.end(), steps.begin(), steps.end());
    return setup;
}

// The iw stub counts iw lines already in the stub journal. The first scan therefore hears -41 dBm
// and passes with result=0, and the second start's scan hears -70 dBm and gives result=-1.
TEST(WifiBitWorker, FirstStartTakesThePreTestAndTheSecondScans) {
    bench::RunSetup setup = Driver({"start", "wait", "stop", "start", "wait", "stop"});
    setup.stubs["ifconfig"].output = "wlan0\n";
    // Only the pre-test's scan hears a usable access point.
    setup.stubs["iw"].script = "if [ \"$(grep -c '^iw' /run/bench/stubs.journal)\" -le 1 ]; "
                               "then printf '\\tsignal: -41.00 dBm\\n'; "
                               "else printf '\\tsignal: -70.00 dBm\\n'; fi";
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.out;
    EXPECT_THAT(DriverLines(r.out), ElementsAre("start=0", "result=0", "stop=0", "start=0",
                                                "result=-1", "stop=0", "exited"));
}

// With no readable module list, start returns -2 and no scan is run.
TEST(WifiBitWorker, InterfaceThatCannotComeUpIsInitError) {
    bench::RunSetup setup = Driver({"start"});
    // The module list cannot be read, so the driver's state is unknown.
    setup.modules = std::nullopt;
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err << r.out;
    EXPECT_THAT(DriverLines(r.out), ElementsAre("start=-2", "exited"));
    EXPECT_TRUE(CallsOf(r, "iw").empty());
}

} // namespace
