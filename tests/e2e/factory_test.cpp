// Factory and BIT commands given with -t to the whole tool in the bench: which commands open
// the MCU link, the pass-through of unknown commands to the simulated MCU, single BIT verdicts,
// the AP commands, and the command log that every run leaves.

#include "bench.h"
#include "e2e_support.h"
#include "fac_bit/command_log_lines.h"

#include "common_mcu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using e2e::AtTexts;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";

bench::RunSetup Probe(const std::string &command, bool mcu) {
    return e2e::Probe({"-t", command}, mcu);
}

// The command log holds the Command line and, where the command reports one, the Result line
// of the payload; each line begins with the log's date-time stamp.
void ExpectCommandLog(const bench::Result &r, const std::string &command,
                      const std::optional<std::string> &payload) {
    auto it = r.files.find(COMMAND_LOG);
    ASSERT_NE(it, r.files.end()) << "no command log";
    std::string expected = fac_test::Record("Command |\t" + command);
    if (payload) {
        expected += fac_test::Record("Result |\t" + *payload);
    }
    int stamps = 0;
    EXPECT_EQ(fac_test::WithoutStamps(it->second, &stamps), expected);
    // A stamp begins each line that the tool began.
    EXPECT_EQ(stamps, payload ? 2 : 1) << it->second;
}

TEST(FactoryClassification, OnlyCommandsThatNeedTheMcuOpenTheLink) {
    struct Case {
        std::string command;
        std::string out;
        bool result_line;
    };
    // No simulated MCU: a command that runs on the AP alone gives its own answer, any other
    // ends at the link.
    const Case cases[] = {
        {"AT+OSVER?%", "ok,0042;\n", true},
        {"AT+APID?%", "ok,12c00000-34d10000-56e20000-78f30000;\n", true},
        {"AT+LIST=/mnt/data/korvanel%", "kvlog\n", false},
        {"AT+WRITEDFT%", "ok;\n", true},
        {"AT+WRITEOVER%", "ok;\n", true},
        {"AT+SP=0%", "ok;\n", true},
        // No firmware-match file in the bench: the programmer stops before any GPIO.
        {"AT+SWD%", "fail,no_firmware;\n", true},
        {"AT+KILL6=1;reboot%", "fail,Invalid_para;\n", true},
        // The command line names an env partition that this bench does not have.
        {"AT+RE_DEFAULT%", "fail,unknown;\n", true},
        {"AT+BATVOL?%", "fail:INIT_UART\n", true},
        {"AT+PWROFF%", "fail:INIT_UART\n", true},
        {"AT+CHG_MODE=M%", "fail:INIT_UART\n", true},
        {"AT+CHG_MODE=X%", "fail:INIT_UART\n", true},
        {"AT+P%", "fail:INIT_UART\n", true},
        {"AT#LDS_DOCK%", "fail:INIT_UART\n", true},
        {"AT#BIT%", "fail:INIT_UART\n", true},
        {"AT#FAN=0,50%", "fail:INIT_UART\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        bench::Result r = bench::Run(Probe(c.command, false));
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        ExpectCommandLog(r, c.command,
                         c.result_line ? std::optional<std::string>(c.out) : std::nullopt);
    }
    // "AT+PS%" with a tail is still the process listing.
    bench::Result r = bench::Run(Probe("AT+PS%-x", false));
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("PPID"));
    ExpectCommandLog(r, "AT+PS%-x", std::nullopt);
}

TEST(FactoryPassThrough, TheMcuGetsTheExactTextAndItsAnswerIsReportedUnchanged) {
    struct Case {
        std::string command;
        std::string state; // sim_mcu control lines
        std::string out;
    };
    const Case cases[] = {
        {"AT+XYZ=1,2%", "answer AT+XYZ=1,2% ok,7;\\r\\n\n", "ok,7;\r\n"},
        // An answer without a line end is still one line, and so is its record.
        {"AT+XYZ%", "answer AT+XYZ% ok,7;\n", "ok,7;\n"},
        // A line feed in the command cannot forge a record of its own.
        {"AT+XYZ\nResult |\tok;%", "", "-402;\n"},
        // No row knows these: they are the MCU's, which refuses them in its own words.
        {"AT+P%", "", "-402;\n"},
        {"AT+CHG_MODE=X%", "", "-402;\n"},
        // A single BIT case: "fail;" and the answer, without the line end the answer brings.
        {"AT#BIT%x", "", "fail;-452;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        bench::RunSetup setup = Probe(c.command, true);
        setup.mcu_state = c.state;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(AtTexts(r.mcu_journal), std::vector<std::string>{c.command});
        ExpectCommandLog(r, c.command, c.out);
    }
}

TEST(FactoryPassThrough, NoAnswerIsATimeoutAfterSixSeconds) {
    bench::RunSetup setup = Probe("AT+XYZ%", true);
    // The acknowledgement comes at once, the answer text long after the wait.
    setup.mcu_state = "answer-delay 9000\n";
    Clock::time_point start = Clock::now();
    bench::Result r = bench::Run(setup);
    EXPECT_GE(Clock::now() - start, 5900ms);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "fail,timeout;\n");
    EXPECT_EQ(AtTexts(r.mcu_journal), std::vector<std::string>{"AT+XYZ%"});
    ExpectCommandLog(r, "AT+XYZ%", r.out);
}

TEST(FactoryPassThrough, AnUnacknowledgedSendIsReportedAsUnknown) {
    bench::RunSetup setup = Probe("AT+XYZ%", true);
    // The MCU executes what it gets but its answers never arrive, after those to the two
    // start-up questions.
    setup.mcu_state = "drop answer 1000 2\n";
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "fail,unknown;\n");
    ExpectCommandLog(r, "AT+XYZ%", r.out);
}

TEST(FactoryBit, SingleCommandVerdicts) {
    struct Case {
        std::string answer; // sim_mcu text
        std::string out;
        bool pause; // the MCU's command buffer was full
    };
    const Case cases[] = {
        {"0;", "ok;\n", false},
        {"-456;", "fail;-456;\n", false},
        {"error,-502", "fail;error,-502\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        bench::RunSetup setup = Probe("AT#WHEELOC=0,1,500%", true);
        setup.mcu_state = "answer AT#WHEELOC=0,1,500% " + c.answer + "\n";
        Clock::time_point start = Clock::now();
        bench::Result r = bench::Run(setup);
        if (c.pause) {
            EXPECT_GE(Clock::now() - start, 1900ms);
        }
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(AtTexts(r.mcu_journal), std::vector<std::string>{"AT#WHEELOC=0,1,500%"});
        ExpectCommandLog(r, "AT#WHEELOC=0,1,500%", c.out);
    }
}

TEST(FactoryApCommands, FixturesAndStubsDecideTheAnswer) {
    struct Case {
        std::string command;
        std::string os_release;
        int mount_status;
        std::string out;
    };
    const Case cases[] = {
        {"AT+OSVER?%", "ID=x\nKORVANEL_VERSION=3.1.0_0107\n", 0, "ok,0107;\n"},
        {"AT+OSVER?%", "ID=x\n", 0, "fail,NO_OS_VERSION;\n"},
        {"AT+WRITEDFT%", "", 4, "fail,ret=4;\n"},
        {"AT+WRITEOVER%", "", 1, "fail,ret=1;\n"},
        {"AT+LIST=%", "", 0, "fail,Invalid_para;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        bench::RunSetup setup = Probe(c.command, false);
        if (!c.os_release.empty()) {
            setup.os_release = c.os_release;
        }
        setup.stubs["mount"].exit_status = c.mount_status;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        ExpectCommandLog(r, c.command, c.out);
    }
}

TEST(FactoryApCommands, ListingNeverRunsItsArgument) {
    char dir_template[] = "/tmp/fac_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string marker = dir + "/x";
    const std::string command = "AT+LIST=" + dir + "; touch " + marker + "%";
    bench::RunSetup setup = Probe(command, false);
    setup.share = {dir};
    bench::Result r = bench::Run(setup);
    struct stat st {};
    bool created = stat(marker.c_str(), &st) == 0;
    unlink(marker.c_str());
    rmdir(dir.c_str());
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_FALSE(created) << "the argument ran as a command";
    EXPECT_EQ(r.out, "");
    ExpectCommandLog(r, command, std::nullopt);
}

TEST(FactoryApCommands, Kill6AbortsTheProcess) {
    bench::RunSetup setup;
    // The kernel's real core pattern is the host's: the victim must not dump a core.
    setup.argv = {"sh", "-c",
                  "ulimit -c 0; sleep 30 & p=$!; mcu_probe -t \"AT+KILL6=$p%\"; "
                  "wait $p; echo victim=$?"};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "ok;\nvictim=134\n"); // 128 + SIGABRT
    EXPECT_EQ(r.core_pattern, "/mnt/data/korvanel/kvlog/core.%t.%s.%e\n");
}

TEST(FactoryApCommands, SpeakerToneIsHandedToThePlayer) {
    // The player reports the outcome: "ok;" once the tone plays (it goes on in a detached
    // process until the station stops it), or why it cannot play.
    struct Case {
        const char *name;
        bool tone;
        bool station_stops_player; // SIGTERM to the detached player after the command
    };
    const Case cases[] = {
        {"tone file, player left playing", true, false},
        {"tone file, player stopped", true, true},
        {"no tone file", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe("AT+SP=1%", false);
        e2e::WithSound(setup, MP_ALSA_CONFIG, "/mnt/data/speaker.raw",
                       c.tone ? std::vector<std::string>{"1KHZ.wav"} : std::vector<std::string>{});
        if (c.station_stops_player) {
            // Stopped, the player ends and takes its queues with it: nothing may be left.
            setup.argv = {"sh", "-c",
                          "mcu_probe -t 'AT+SP=1%'; sleep 0.3; pkill -TERM -x mcu_probe"};
        } else if (c.tone) {
            // The detached player and its queues stay until the station stops it.
            setup.allowed_leftovers = {"mcu_probe", "queue"};
        }
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        const std::string out = c.tone ? "ok;\n" : "fail,ERR_OPEN\n";
        EXPECT_EQ(r.out, out);
        ExpectCommandLog(r, "AT+SP=1%", out);
    }
}

} // namespace
