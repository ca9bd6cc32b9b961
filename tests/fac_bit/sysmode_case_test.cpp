// The hand-over between the watchdog daemon and the tool, MCU mode switching and power-off, run
// by the whole tool inside the bench with the simulated MCU and a stand-in daemon.
#include "bench.h"
#include "command_log_lines.h"
#include "e2e/e2e_support.h"

#include "common_mcu.h"
#include "data_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using ::testing::Contains;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs the probe tool end to end inside the bench for the AT+APNORMAL%, AT+APFAC%, AT+PWROFF and
// AT+CHG_MODE commands. Each test builds a setup with Probe, may add a fake daemon service with
// WithDaemon, and runs it. ExpectAnswer then checks both stdout and the result lines in the
// command log. MCU traffic is checked by taking payloads from the MCU journal by message id and
// comparing them with hex built by Hex or e2e::ModeCommandHex.
constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *DAEMON = "Gardemon";

// Runs mcu_probe with -t and the command. mcu decides whether the simulated MCU is attached, and
// the "no link" cases turn it off.
bench::RunSetup Probe(const std::string &command, bool mcu) {
    bench::RunSetup setup;
    setup.argv = {"mcu_probe", "-t", command};
    setup.mcu = mcu;
    return setup;
}

// None adds no service. Stops adds the fake process with no extra arguments. IgnoresStop also
// passes "--ignore 10", which the ApFac cases expect to end in a kill.
enum class Daemon { None, Stops, IgnoresStop };

void WithDaemon(bench::RunSetup &setup, Daemon daemon) {
    if (daemon == Daemon::None) {
        return;
    }
    bench::Service service{.name = DAEMON, .argv = {FAKE_PROCESS, DAEMON}};
    if (daemon == Daemon::IgnoresStop) {
        service.argv.insert(service.argv.end(), {"--ignore", "10"});
    }
    setup.services.push_back(service);
}

// Writes two lowercase hex digits per byte, so "AT" becomes "4154". The three-char buffer holds
// both digits plus the terminator snprintf writes.
std::string Hex(const std::string &bytes) {
    std::string hex;
    char byte[3];
    for (unsigned char c : bytes) {
        std::snprintf(byte, sizeof(byte), "%02x", c);
        hex += byte;
    }
    return hex;
}

// Reads the command log from the files the run left behind, keeping only the lines after the
// command.
std::vector<std::string> ResultLogLines(const bench::Result &r) {
    return fac_test::LinesAfterCommand(r.files, COMMAND_LOG);
}

// Both must match: the payload printed on stdout, and the same payload as result lines in the
// command log.
void ExpectAnswer(const bench::Result &r, const std::string &payload) {
    EXPECT_EQ(r.out, payload);
    EXPECT_EQ(ResultLogLines(r), fac_test::ResultLines(payload));
}

TEST(ApNormal, HandsTheLinkBackToTheDaemon) {
    struct Case {
        const char *name;
        Daemon daemon;
        bool mcu;
        // start_status is the exit status of the "start" stub. exfac_sent is how many AT+EXFAC%
        // frames the MCU must receive under SPECIAL_FACTORY_ID.
        int start_status;
        std::string out;
        int exfac_sent;
        bool started;
    };
    const Case cases[] = {
        // The daemon already holds the link: nothing is touched.
        {"daemon running", Daemon::Stops, true, 0, "ok;\n", 0, false},
        {"daemon stopped", Daemon::None, true, 0, "ok;\n", 2, true},
        {"start fails", Daemon::None, true, 3, "fail,cmd_fail,3\n", 2, true},
        {"no link", Daemon::None, false, 0, "fail,uart_open\n", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe("AT+APNORMAL%", c.mcu);
        WithDaemon(setup, c.daemon);
        // Set in every case. A non-zero status such as 3 must come back in the answer as
        // "fail,cmd_fail,3".
        setup.stubs["start"].exit_status = c.start_status;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        ExpectAnswer(r, c.out);
        const std::vector<std::string> texts = e2e::Payloads(r.mcu_journal, SPECIAL_FACTORY_ID);
        // Builds exfac_sent copies of the same hex frame, so 0 expects no such frame and 2 expects
        // exactly two.
        EXPECT_EQ(texts, std::vector<std::string>(c.exfac_sent, Hex("AT+EXFAC%")));
        if (c.started) {
            EXPECT_THAT(r.StubLines(), Contains("start kvgardemon"));
        } else {
            EXPECT_THAT(r.StubLines(), Not(Contains("start kvgardemon")));
        }
    }
}

TEST(ApFac, StopsTheDaemonUntilTheLinkOpens) {
    struct Case {
        const char *name;
        Daemon daemon;
        bool mcu;
        std::string out;
    };
    const Case cases[] = {
        {"daemon stops", Daemon::Stops, true, "ok;\n"},
        // Killed after the first wait.
        {"daemon ignores the stop", Daemon::IgnoresStop, true, "ok;\n"},
        {"no daemon", Daemon::None, true, "ok;\n"},
        // The daemon goes, but the link never opens.
        {"no link", Daemon::IgnoresStop, false, "fail;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe("AT+APFAC%", c.mcu);
        WithDaemon(setup, c.daemon);
        // Only the answer is checked here, not how the daemon went away.
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        ExpectAnswer(r, c.out);
    }
}

TEST(PowerOff, ValidFormsAnswerThenShutDown) {
    for (const char *command : {"AT+PWROFF%", "AT+PWROFF=0%", "AT+PWROFF=15%"}) {
        SCOPED_TRACE(command);
        // A live run keeps the tool going, so the test can pump it until the shutdown stub is
        // called before stopping it.
        bench::Live live(Probe(command, true));
        ASSERT_TRUE(live.error().empty()) << live.error();
        // Whether it came is checked on the result below.
        e2e::PumpUntil(live, [&] { return e2e::StubCalled(live, "shutdown"); });
        bench::Result r = live.Stop();
        ASSERT_TRUE(r.ok()) << r.error;
        ExpectAnswer(r, "ok;\n");
        EXPECT_THAT(r.StubLines(), Contains("shutdown -h now"));
        EXPECT_THAT(e2e::Payloads(r.mcu_journal, CMD_SET_SYS_MODE_ID),
                    Contains(e2e::ModeCommandHex(SYS_MODE_SHUTDOWN)));
    }
}

TEST(PowerOff, MalformedFormsAreRefused) {
    // Refused forms are an empty value, a negative value, a non-numeric value, no closing %, and
    // text after %.
    for (const char *command :
         {"AT+PWROFF=%", "AT+PWROFF=-1%", "AT+PWROFF=x%", "AT+PWROFF=1", "AT+PWROFF%1"}) {
        SCOPED_TRACE(command);
        bench::Result r = bench::Run(Probe(command, true));
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        ExpectAnswer(r, "fail,not_support;\n");
        EXPECT_THAT(r.StubLines(), Not(Contains("shutdown -h now")));
        EXPECT_THAT(e2e::Payloads(r.mcu_journal, CMD_SET_SYS_MODE_ID),
                    Not(Contains(e2e::ModeCommandHex(SYS_MODE_SHUTDOWN))));
    }
}

TEST(ChangeMode, TakesTheModeTheMcuAccepts) {
    struct Case {
        const char *command;
        const char *mcu_state;
        std::string out;
        std::vector<std::string> modes_sent;
    };
    // mcu_state preloads the simulated MCU. With an empty state, N sends nothing while M sends
    // app-test, so the empty state counts as normal mode.
    const Case cases[] = {
        {"AT+CHG_MODE=M%", "", "ok;\n", {e2e::ModeCommandHex(SYS_MODE_APP_TEST)}},
        {"AT+CHG_MODE=N%", "mode app_test\n", "ok;\n", {e2e::ModeCommandHex(SYS_MODE_NORMAL)}},
        // Already there: nothing to send.
        {"AT+CHG_MODE=N%", "", "ok;\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.mcu_state);
        bench::RunSetup setup = Probe(c.command, true);
        setup.mcu_state = c.mcu_state;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        ExpectAnswer(r, c.out);
        EXPECT_EQ(e2e::Payloads(r.mcu_journal, CMD_SET_SYS_MODE_ID), c.modes_sent);
    }
}

TEST(ChangeMode, AnMcuThatRefusesTimesOutAfterTwoSecondsOfRetries) {
    bench::RunSetup setup = Probe("AT+CHG_MODE=M%", true);
    // The MCU is made to refuse, and the whole run is timed.
    setup.mcu_state = "refuse-mode 1\n";
    const auto start = std::chrono::steady_clock::now();
    bench::Result r = bench::Run(setup);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    ExpectAnswer(r, "fail,timeout;\n");
    // The retries last 2 s; each asks the MCU once more.
    EXPECT_GE(took, 2s);
    const std::vector<std::string> sent = e2e::Payloads(r.mcu_journal, CMD_SET_SYS_MODE_ID);
    // At least two sends means at least one retry, and each send must ask for app-test mode.
    EXPECT_GE(sent.size(), 2u);
    EXPECT_THAT(sent, testing::Each(e2e::ModeCommandHex(SYS_MODE_APP_TEST)));
}

} // namespace
