// Runs that overlap or end at a bad moment: a later run ends an earlier one in order, a run that
// programs the MCU is never interrupted, a host command never keeps a run from ending, and a
// rotation of the main log inside the exit sweep does not hang the run.

#include "bench.h"
#include "e2e_support.h"
#include "fw_image_file.h"
#include "prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using e2e::Count;
using e2e::LEFTOVERS;
using e2e::Quoted;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char *FW_FILE = "/mnt/data/fw.bin";
constexpr const char *SOUND_FILE = "/opt/korvanel/resources/sounds/SUCCESS.wav";
constexpr const char *LOG_DIR = "/mnt/data/korvanel/kvlog";
constexpr const char *MAIN_LOG = "/mnt/data/korvanel/kvlog/mcu_probe.log";
constexpr long MAIN_LOG_LIMIT = 10485760;
// Keeps a console's standard input open (and empty) until the script closes descriptor 3.
constexpr const char *KEYBOARD = "/mnt/data/keys";

struct Job {
    const char *name;
    std::vector<std::string> args;
    std::string mcu_state;
};

// Every job the tool can be doing when something else ends it; -p n keeps the exit sequence's
// lines in the main log.
std::vector<Job> Jobs() {
    return {
        {"display", {"-c", "-p", "n"}, ""},
        {"status console", {"-c", "-p", "n", "-g"}, ""},
        {"LED console", {"-c", "-p", "n", "-l"}, ""},
        {"drive console", {"-c", "-p", "n", "-f", "30"}, ""},
        {"random stress", {"-c", "-p", "n", "-r"}, ""},
        {"idle wait", {"-c", "-p", "n", "-m", "t"}, ""},
        {"sound", {"-c", "-p", "n", "-e", SOUND_FILE}, ""},
        // The answer comes late: the ending meets the 6 s wait.
        {"-t command mid-wait", {"-t", "AT+XYZ%"}, "answer-delay 9000\n"},
        {"manual BIT", {"-t", "AT#BIT%"}, ""},
    };
}

bench::RunSetup JobSetup(const Job &job) {
    bench::RunSetup setup;
    setup.mcu = true;
    setup.mcu_state = job.mcu_state;
    setup.timeout = 60s;
    setup.env["ALSA_CONFIG_PATH"] = MP_ALSA_CONFIG;
    setup.env["MP_SND_CAPTURE"] = "/mnt/data/speaker.raw";
    setup.files[SOUND_FILE] = bench::File(prompts::MakeWav(
        prompts::PromptSamples("SUCCESS.wav"), prompts::PROMPT_RATE, prompts::PROMPT_CHANNELS));
    setup.collect = {MAIN_LOG};
    return setup;
}

// The job runs with a keyboard that never types; end_it ends it (its own pid is $pid), then the
// script reports the job's status and what was left.
std::string JobScript(const Job &job, const std::string &end_it) {
    return std::string("mkfifo ") + KEYBOARD + "; mcu_probe" + Quoted(job.args) + " <" + KEYBOARD +
           " >/dev/null 2>&1 & pid=$!; exec 3>" + KEYBOARD + "; sleep 1.5; " + end_it +
           "; wait $pid; echo first=$?; exec 3>&-; " + LEFTOVERS;
}

TEST(OverlapEnding, ASecondRunOrASignalEndsEveryJobInOrder) {
    struct Ending {
        const char *name;
        std::string script;
    } endings[] = {
        // The second run sends the real SIGURG and waits for the first one to end.
        {"second run", "mcu_probe -t 'AT+OSVER?%' >/dev/null 2>&1; echo second=$?"},
        {"SIGHUP", "kill -HUP $pid"},
        {"SIGPIPE", "kill -PIPE $pid"},
    };
    for (const Job &job : Jobs()) {
        for (const Ending &ending : endings) {
            SCOPED_TRACE(std::string(job.name) + ", " + ending.name);
            bench::RunSetup setup = JobSetup(job);
            setup.os_release = "ID=x\nKORVANEL_VERSION=3.1.0_0107\n";
            setup.argv = {"sh", "-c", JobScript(job, ending.script)};
            bench::Result r = bench::Run(setup);
            ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
            EXPECT_THAT(r.out, HasSubstr("first=0\nleft=0\nqueues=0\n"));
            if (std::string(ending.name) == "second run") {
                EXPECT_THAT(r.out, HasSubstr("second=0\n"));
            }
            // The first run closed its main log at the end of its exit sequence: it was not
            // killed half way.
            const std::string log = r.File(MAIN_LOG);
            EXPECT_EQ(Count(log, "DestroyLogHandle g_LogMcuProbe"),
                      std::string(ending.name) == "second run" ? 2u : 1u)
                << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
    }
}

TEST(OverlapEnding, TheQueuesOfAKilledRunAreRemovedByTheNextRun) {
    bench::RunSetup setup = JobSetup({"display", {"-c", "-p", "n"}, ""});
    setup.os_release = "ID=x\nKORVANEL_VERSION=3.1.0_0107\n";
    setup.argv = {"sh", "-c",
                  JobScript({"display", {"-c", "-p", "n"}, ""},
                            "kill -KILL $pid; wait $pid; echo killed=$?; "
                            "echo before=$(ipcs -q | grep -c '^0x'); "
                            "mcu_probe -t 'AT+OSVER?%'")};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("killed=137\n"));
    EXPECT_THAT(r.out, HasSubstr("before=2\n"));
    EXPECT_THAT(r.out, HasSubstr("ok,0107;\n"));
    EXPECT_THAT(r.out, HasSubstr("left=0\nqueues=0\n"));
}

// ---- runs starting together ----

TEST(OverlapStart, TwoRunsStartedTogetherSettleWhoGoesOnWithoutAKill) {
    bench::RunSetup setup = JobSetup({"command", {}, ""});
    setup.os_release = "ID=x\nKORVANEL_VERSION=3.1.0_0107\n";
    // Started within a millisecond or two of each other, three times over.
    setup.argv = {"sh", "-c",
                  "cd /run/bench; for i in 1 2 3; do "
                  "mcu_probe -t 'AT+BATVOL?%' >a 2>/dev/null & a=$!; "
                  "mcu_probe -t 'AT+OSVER?%' >b 2>/dev/null & b=$!; "
                  "wait $a; echo a=$?; wait $b; echo b=$?; "
                  "echo lines=$(cat a b | wc -l) stopped=$(cat a b | grep -c 'fail,stopped;'); "
                  "done; " +
                      std::string(LEFTOVERS)};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    // Neither is killed; each gives one answer, its own or that it was stopped by the other.
    EXPECT_EQ(Count(r.out, "a=0\n"), 3u) << r.out;
    EXPECT_EQ(Count(r.out, "b=0\n"), 3u) << r.out;
    EXPECT_EQ(Count(r.out, "lines=2 "), 3u) << r.out;
    EXPECT_EQ(Count(r.out, "stopped=2"), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("left=0\nqueues=0\n"));
}

TEST(OverlapStart, ASignalWhileWaitingForAnEarlierRunEndsInOrderWithAnAnswer) {
    for (const char *signal : {"TERM", "INT"}) {
        SCOPED_TRACE(signal);
        bench::RunSetup setup = JobSetup({"command", {}, ""});
        // An earlier run that ignores SIGURG keeps the new one waiting for it to end.
        setup.argv = {"sh", "-c",
                      std::string("cd /run/bench; cp /bin/sleep ./mcu_probe; ./mcu_probe 30 & "
                                  "f=$!; mcu_probe -t 'AT+OSVER?%' >o 2>/dev/null & p=$!; "
                                  "sleep 1; kill -") +
                          signal + " $p; wait $p; echo status=$?; cat o; kill $f; wait $f; " +
                          LEFTOVERS};
        setup.collect = {std::string(LOG_DIR) + "/mcu_probe_command.txt"};
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_THAT(r.out, HasSubstr("status=0\nfail,stopped;\n"));
        EXPECT_THAT(r.out, HasSubstr("left=0\nqueues=0\n"));
        const std::string log = r.File(std::string(LOG_DIR) + "/mcu_probe_command.txt");
        EXPECT_EQ(Count(log, "Result |\tfail,stopped;\n"), 1u) << log;
        EXPECT_EQ(Count(log, "Result |"), 1u) << log;
    }
}

// ---- host commands ----

TEST(OverlapHostCommand, SigintDuringASlowCommandEndsTheRunAndTheCommand) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *command; // the stub that hangs
    } cases[] = {
        // The manual BIT's AP workers reload drivers at their start.
        {"manual BIT, rmmod", {"-t", "AT#BIT%"}, "rmmod"},
        {"manual BIT, insmod", {"-t", "AT#BIT%"}, "insmod"},
        {"restore defaults, mount", {"-t", "AT+WRITEDFT%"}, "mount"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = JobSetup({c.name, c.args, ""});
        setup.modules = "st480 16384 0 - Live 0x0\n8189es 1000 0 - Live 0x0\n";
        setup.stubs[c.command].script = "sleep 1000";
        // Deterministic: the signal comes while the command runs.
        setup.argv = {"sh", "-c",
                      "mcu_probe" + Quoted(c.args) +
                          " </dev/null >/dev/null 2>&1 & pid=$!; "
                          "until grep -q '^" +
                          c.command +
                          "\t' /run/bench/stubs.journal 2>/dev/null; do sleep 0.02; done; "
                          "kill -INT $pid; wait $pid; echo status=$?; "
                          "echo sleeping=$(pgrep -c -x sleep); " +
                          LEFTOVERS};
        setup.timeout = 30s;
        bench::Result r = bench::Run(setup);
        ASSERT_FALSE(r.timed_out) << r.out;
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, "status=0\nsleeping=0\nleft=0\nqueues=0\n");
    }
}

// ---- the main log's rotation ----

TEST(OverlapLogRotation, ARotationAnywhereInTheRunNeitherHangsItNorLosesTheArchive) {
    // Bytes short of the limit: from a rotation early in the run to one inside the exit
    // sweep's last lines.
    for (long short_by : {100L, 400L, 700L, 900L, 1050L, 1120L, 1180L, 1250L, 1320L, 1400L}) {
        SCOPED_TRACE("main log " + std::to_string(short_by) + " bytes short of its limit");
        bench::RunSetup setup;
        setup.timeout = 30s;
        setup.os_release = "ID=x\nKORVANEL_VERSION=3.1.0_0107\n";
        setup.files[MAIN_LOG] = bench::File(std::string(MAIN_LOG_LIMIT - short_by, 'x'));
        setup.argv = {"sh", "-c",
                      std::string("mcu_probe -t 'AT+OSVER?%'; echo status=$?; ls ") + LOG_DIR};
        bench::Result r = bench::Run(setup);
        ASSERT_FALSE(r.timed_out) << r.out;
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, "ok,0107;\nstatus=0\nmcu_probe.log\nmcu_probe.log.1.gz\n"
                         "mcu_probe_command.txt\n");
    }
}

// ---- programming runs ----

TEST(OverlapProgramming, ASecondRunNeverInterruptsAnUpgradeOrAnSwdRun) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string image = e2e::MakeFirmwareImage(3, 0, 14, 16384);
    const std::string program = e2e::MakeProgramImage(16384);
    struct Case {
        const char *name;
        std::string first;
        bool swd;
        int window_ms; // about as long as the programming takes
    } cases[] = {
        {"upgrade", std::string("mcu_probe -u ") + FW_FILE, false, 2500},
        {"SWD image", std::string("mcu_probe -X ") + FW_FILE, true, 300},
        {"SWD command", "mcu_probe -t 'AT+SWD%'", true, 300},
    };
    for (const Case &c : cases) {
        for (int round = 0; round < 3; ++round) {
            const int delay = std::uniform_int_distribution<int>(0, c.window_ms)(random);
            SCOPED_TRACE(std::string(c.name) + ", second run after " + std::to_string(delay) +
                         " ms");
            bench::RunSetup setup;
            setup.mcu = true;
            setup.timeout = 120s;
            // Late answers stretch the upgrade so that the second run meets it.
            setup.mcu_state = "delay 20\n";
            setup.files[FW_FILE] = bench::File(c.swd ? program : image);
            if (c.swd) {
                setup.path = {SWD_SIM_TOOL_DIR};
                setup.env["MP_SWD_SIM_CHIP"] = "stm32";
                setup.files["/opt/korvanel/firmware/bin/MCU_FIRMWARE_MATCH"] =
                    bench::File(std::string(FW_FILE) + "\n");
            }
            char sleep_arg[16];
            std::snprintf(sleep_arg, sizeof(sleep_arg), "%d.%03d", delay / 1000, delay % 1000);
            setup.argv = {"sh", "-c",
                          c.first + " >/mnt/data/first.out 2>&1 & pid=$!; sleep " + sleep_arg +
                              "; mcu_probe -t 'AT+BATVOL?%' 2>/mnt/data/second.err; "
                              "echo second=$?; wait $pid; echo first=$?; "
                              "cat /mnt/data/first.out /mnt/data/second.err; " +
                              LEFTOVERS + "; cat"};
            bench::Live live(setup);
            ASSERT_TRUE(live.error().empty()) << live.error();
            ASSERT_TRUE(live.WaitFor("queues=", 100s)) << live.Output();
            std::optional<std::string> state = live.McuControl("state?");
            live.CloseInput();
            bench::Result r = live.Wait();
            ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
            EXPECT_THAT(r.out, HasSubstr("left=0\nqueues=0\n"));
            if (r.out.find("first=255\n") != std::string::npos) {
                // Started together, the second run was already ending earlier runs: the
                // programming run was refused before it touched the MCU, and says why.
                EXPECT_THAT(r.out, HasSubstr("error: another mcu_probe run is starting"));
                EXPECT_THAT(r.out, HasSubstr("second=0\n"));
                continue;
            }
            EXPECT_THAT(r.out, HasSubstr("first=0\n"));
            if (r.out.find("fail,busy;\nsecond=255\n") != std::string::npos) {
                EXPECT_THAT(r.out, HasSubstr("error: another mcu_probe run is programming"));
            } else {
                EXPECT_THAT(r.out, HasSubstr("second=0\n"));
            }
            if (c.swd) {
                EXPECT_THAT(r.out, HasSubstr("ok;\n")); // the programming's own Result
            } else {
                // The MCU runs the new firmware: the upgrade was not cut short.
                ASSERT_TRUE(state.has_value());
                EXPECT_THAT(*state, HasSubstr("fw=3.0.14 "));
                EXPECT_THAT(*state, HasSubstr("loader=0 "));
            }
        }
    }
}

} // namespace
