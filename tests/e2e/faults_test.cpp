// The tool against a robot that misbehaves and an operator who stops it at any moment: every
// run ends with its documented status, reports what it must, and leaves no process or message
// queue behind.

#include "bench.h"
#include "e2e_support.h"
#include "fw_image_file.h"
#include "prompts.h"
#include "support/test_support.h"

#include "common_mcu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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

// ---- signals ----

struct Job {
    const char *name;
    std::vector<std::string> args;
    std::string mcu_state;
    bool swd = false; // runs before the signal handler exists: a signal ends it at once
};

std::vector<Job> Jobs() {
    return {
        {"display", {}, ""},
        {"status console", {"-g"}, ""},
        {"LED console", {"-l"}, ""},
        {"random stress", {"-r"}, ""},
        {"idle wait", {"-m", "t"}, ""},
        {"sound", {"-e", SOUND_FILE}, ""},
        // A pass-through command whose answer comes late: the signal meets the 6 s wait.
        {"factory command", {"-t", "AT+XYZ%"}, "answer-delay 9000\n"},
        {"SWD", {"-X", FW_FILE}, "", true},
        // The sequences wait for the operator: the signal meets them between prompts.
        {"automatic BIT", {"-t", "AT#AUTO_BIT%"}, ""},
        {"manual BIT", {"-t", "AT#BIT%"}, ""},
    };
}

TEST(FaultSignals, ASignalAtAnyMomentEndsEveryJobCleanly) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Late: start-up has installed the handler and the job's own ending counts. Early: during
    // start-up, where the signal may also come before the handler and end the tool at once.
    std::uniform_int_distribution<int> late_ms(300, 2500);
    std::uniform_int_distribution<int> early_ms(0, 150);
    struct Moment {
        const char *signal;
        bool early;
    };
    const std::string image = e2e::MakeProgramImage(16384);
    const std::string wav = prompts::MakeWav(prompts::PromptSamples("SUCCESS.wav"),
                                             prompts::PROMPT_RATE, prompts::PROMPT_CHANNELS);
    for (const Job &job : Jobs()) {
        // Early only with SIGTERM: the shell starts the tool with SIGINT ignored (a background
        // job), so an interrupt before the handler is installed would be lost.
        const Moment moments[] = {{"INT", false}, {"TERM", false}, {"TERM", true}};
        for (const auto &[signal, early] : moments) {
            const int delay = early ? early_ms(random) : late_ms(random);
            SCOPED_TRACE(std::string(job.name) + ", SIG" + signal + " after " +
                         std::to_string(delay) + " ms");
            bench::RunSetup setup;
            setup.mcu = !job.swd;
            setup.mcu_state = job.mcu_state;
            setup.timeout = 60s;
            setup.env["ALSA_CONFIG_PATH"] = MP_ALSA_CONFIG;
            setup.env["MP_SND_CAPTURE"] = "/mnt/data/speaker.raw";
            setup.files[SOUND_FILE] = bench::File(wav);
            if (job.swd) {
                setup.path = {bench::TargetPath(SWD_SIM_TOOL_DIR)};
                setup.env["MP_SWD_SIM_CHIP"] = "stm32";
                setup.files[FW_FILE] = bench::File(image);
            }
            char sleep_arg[16];
            std::snprintf(sleep_arg, sizeof(sleep_arg), "%d.%03d", delay / 1000, delay % 1000);
            setup.argv = {"sh", "-c",
                          "mcu_probe" + Quoted(job.args) + " </dev/null >/dev/null 2>&1 & " +
                              "pid=$!; sleep " + sleep_arg + "; kill -" + signal +
                              " $pid 2>/dev/null; wait $pid; echo status=$?; sleep 0.3; " +
                              LEFTOVERS};
            bench::Result r = bench::Run(setup);
            ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
            // The SWD job has no handler at all, and before start-up installs it neither has
            // any other: the signal's default action ends the tool, unless it was already done.
            const std::string killed =
                std::string("status=") + (std::string(signal) == "INT" ? "130" : "143") + "\n";
            if ((job.swd || early) && r.out.find(killed) != std::string::npos) {
                EXPECT_THAT(r.out, HasSubstr("left=0\nqueues=0\n"));
            } else {
                EXPECT_EQ(r.out, "status=0\nleft=0\nqueues=0\n");
            }
        }
    }
}

// ---- the MCU link ----

TEST(FaultMcu, AnUpgradeCutShortLeavesTheLoaderAndMinusURecoversIt) {
    bench::RunSetup setup;
    setup.mcu = true;
    setup.timeout = 120s;
    setup.files[FW_FILE] = bench::File(e2e::MakeFirmwareImage(3, 0, 13, 16384));
    // Late answers (within the library's wait) stretch the upgrade so the test can cut into it.
    setup.mcu_state = "delay 100\n";
    const std::string upgrade = std::string("mcu_probe -u ") + FW_FILE;
    setup.argv = {"sh", "-c",
                  upgrade + " >/dev/null 2>&1; echo first=$?; read go; " +
                      "mcu_probe -t 'AT+XYZ%'; echo second=$?; " + upgrade +
                      " >/dev/null 2>&1; echo third=$?; " + LEFTOVERS + "; cat"};
    bench::Live live(setup);
    ASSERT_TRUE(live.error().empty()) << live.error();
    // Let the image start flowing, then the line to the loader goes dead.
    const auto data_seen = [&] {
        const std::string journal = test_support::ReadFile(live.mcu_journal());
        for (const std::string &hex : e2e::Payloads(journal, UPGRADE_ID)) {
            // DATA pieces: "upgrade" then op 3.
            if (hex.rfind("7570677261646503", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(e2e::PumpUntil(live, data_seen, 10s)) << live.Output();
    // The line goes dead both ways: not even the tool's EXIT reaches the loader.
    ASSERT_EQ(live.McuControl("drop rx 1000000"), "ok");
    ASSERT_EQ(live.McuControl("silent 1"), "ok");
    // A failed upgrade ends with status 1.
    ASSERT_TRUE(live.WaitFor("first=1\n", 60s)) << live.Output();
    ASSERT_EQ(live.McuControl("delay 0"), "ok");
    ASSERT_EQ(live.McuControl("drop rx 0"), "ok");
    ASSERT_EQ(live.McuControl("silent 0"), "ok");
    std::optional<std::string> state = live.McuControl("state?");
    ASSERT_TRUE(state.has_value());
    EXPECT_THAT(*state, HasSubstr("loader=1 "));

    live.Write("go\n");
    ASSERT_TRUE(live.WaitFor("second=0\n", 30s)) << live.Output();
    EXPECT_THAT(live.Output(), HasSubstr("fail:MCU_MODE\n"));
    ASSERT_TRUE(live.WaitFor("third=0\n", 60s)) << live.Output();
    ASSERT_TRUE(live.WaitFor("left=0\nqueues=0\n", 10s)) << live.Output();
    state = live.McuControl("state?");
    ASSERT_TRUE(state.has_value());
    EXPECT_THAT(*state, HasSubstr("fw=3.0.13 "));
    EXPECT_THAT(*state, HasSubstr("loader=0 "));
    live.CloseInput();
    bench::Result r = live.Wait();
    EXPECT_TRUE(r.Exited(0)) << r.error;
}

TEST(FaultMcu, GarbageAndLostPackagesDoNotStopTheDisplayJob) {
    bench::RunSetup setup;
    setup.mcu = true;
    setup.timeout = 60s;
    setup.argv = {"sh", "-c", std::string("mcu_probe; echo status=$?; ") + LEFTOVERS};
    bench::Live live(setup);
    ASSERT_TRUE(live.error().empty()) << live.error();
    ASSERT_TRUE(live.WaitFor("dock = 0x", 20s)) << live.Output();
    for (const char *line : {"garbage 3000", "drop tx 5", "drop rx 3", "garbage 500", "flood 50",
                             "drop answer 2", "garbage 2000"}) {
        ASSERT_EQ(live.McuControl(line), "ok") << line;
        live.WaitFor(e2e::NEVER, 200ms);
    }
    // Still reading: a fresh dock report shows up.
    ASSERT_EQ(live.McuControl("dock 4"), "ok");
    ASSERT_TRUE(live.WaitFor("dock = 0x4", 10s)) << live.Output();
    live.Write("q");
    live.CloseInput();
    bench::Result r = live.Wait();
    ASSERT_TRUE(r.Exited(0)) << r.error;
    EXPECT_THAT(r.out, HasSubstr("status=0\nleft=0\nqueues=0\n"));
}

// ---- storage ----

TEST(FaultStorage, AFullLogPartitionStillGivesEveryResult) {
    bench::RunSetup setup;
    setup.mcu = true;
    setup.timeout = 60s;
    setup.stubs.erase("mount"); // the real one, inside the run's own mount namespace
    setup.os_release = "ID=x\nKORVANEL_VERSION=3.1.0_0107\n";
    setup.mcu_state = "answer AT+XYZ=1% ok,7;\\n\n";
    setup.argv = {"sh", "-c",
                  std::string("mount -t tmpfs -o size=64k tmpfs ") + LOG_DIR +
                      " || exit 9; head -c 1000000 /dev/zero >" + LOG_DIR +
                      "/fill 2>/dev/null; "
                      "mcu_probe -c -t 'AT+XYZ=1%'; echo status=$?; "
                      "mcu_probe -t 'AT+OSVER?%'; echo status=$?; " +
                      LEFTOVERS};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_THAT(r.out, HasSubstr("ok,7;\nstatus=0\n"));
    EXPECT_THAT(r.out, HasSubstr("ok,0107;\nstatus=0\n"));
    EXPECT_THAT(r.out, HasSubstr("left=0\nqueues=0\n"));
    EXPECT_EQ(Count(r.out, "status="), 2u);
}

} // namespace
