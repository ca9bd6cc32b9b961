// The manual BIT sequence ("AT#BIT%") run by the whole tool in the bench: the operator's buttons
// are key reports of the simulated MCU, the tests the sequence runs are the AT texts in the MCU's
// journal, and the announcements are read back from the captured sound.

#include "bench.h"
#include "e2e_support.h"
#include "prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::AtTexts;
using e2e::Count;
using e2e::InOrder;
using e2e::NEVER;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *SOUND_CAPTURE = "/mnt/data/speaker.raw";
constexpr const char *COMMAND = "AT#BIT%";
// The LED check's first step switches the front LEDs off; the key was cleared just before.
constexpr const char *LED_CHECK_STARTED = "AT#LED=0%";

constexpr int START_STOP_SHORT_KEY = 1;
constexpr int DOCK_BACK_SHORT_KEY = 3;
constexpr int START_STOP_DOWN_KEY = 8;

// The MCU tests among the texts: everything but the LED patterns.
std::vector<std::string> TestsSent(const std::vector<std::string> &texts) {
    std::vector<std::string> tests;
    for (const std::string &text : texts) {
        if (text.rfind("AT#LED=", 0) != 0) {
            tests.push_back(text);
        }
    }
    return tests;
}

std::vector<std::string> Prompts(const bench::Result &r) {
    auto it = r.files.find(SOUND_CAPTURE);
    return it == r.files.end() ? std::vector<std::string>{} : e2e::Prompts(it->second);
}

// A robot whose AP devices are all good.
bench::RunSetup ManualBitSetup(std::vector<std::string> argv) {
    bench::RunSetup setup = e2e::Probe({});
    setup.argv = std::move(argv);
    e2e::WithSound(setup, MP_ALSA_CONFIG, SOUND_CAPTURE, prompts::PromptNames());
    e2e::WithGoodApDevices(setup, SIM_LDS, SIM_COMPASS);
    return setup;
}

class ManualBit : public ::testing::Test {
  protected:
    // The trace on the console (Notice) tells where the sequence is.
    void Start(std::vector<std::string> argv = {"mcu_probe", "-p", "n", "-t", COMMAND}) {
        live_ = std::make_unique<bench::Live>(ManualBitSetup(std::move(argv)));
        ASSERT_TRUE(live_->error().empty()) << live_->error();
    }

    std::vector<std::string> Sent() { return AtTexts(e2e::ReadHostFile(live_->mcu_journal())); }

    template <typename Pred> bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = 20s) {
        return e2e::PumpUntil(*live_, pred, timeout);
    }

    // A button pressed as a person does (key-down, then the short event); any other key value
    // is one bare key report.
    void Press(int key) {
        const std::string line = key == START_STOP_SHORT_KEY  ? "press start_stop short"
                                 : key == DOCK_BACK_SHORT_KEY ? "press dock_back short"
                                                              : "key " + std::to_string(key);
        ASSERT_EQ(live_->McuControl(line), "ok");
    }

    // Answers the LED check with key, once its colours cycle; returns when the sequence
    // listens to the buttons.
    void PassLedCheck(int key) {
        ASSERT_TRUE(PumpUntil([&] { return Count(Sent(), LED_CHECK_STARTED) > 0; }))
            << live_->Output();
        Press(key);
        ASSERT_TRUE(live_->WaitFor("wait for key pressed\n", 10s)) << live_->Output();
    }

    // Ends the run; a sanitizer build of the tool reports its findings on stderr.
    bench::Result Finish(bool stop = true) {
        bench::Result r = stop ? live_->Stop() : live_->Wait();
        EXPECT_THAT(r.err, Not(HasSubstr("Sanitizer")));
        EXPECT_THAT(r.err, Not(HasSubstr("runtime error:")));
        return r;
    }

    std::unique_ptr<bench::Live> live_;
};

TEST_F(ManualBit, TheKeyAtTheLedCheckPicksTheFirstItem) {
    struct Case {
        const char *name;
        int key;
        std::vector<std::string> prompts; // after the LED check's
    } cases[] = {
        {"forward to the right bumper", DOCK_BACK_SHORT_KEY, {"BUMPER_R.wav"}},
        // The LDS sees the dock: the case passes and starts over while it stays selected.
        {"back to the Lds case", START_STOP_SHORT_KEY, {"LDS.wav", "SUCCESS.wav"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(PassLedCheck(c.key));
        if (c.key == DOCK_BACK_SHORT_KEY) {
            // The bumper is never pressed: the test is not completed and is sent again and
            // again while it stays selected.
            EXPECT_TRUE(PumpUntil([&] { return Count(Sent(), "AT#BUMPER1=1,2%") >= 3; }))
                << live_->Output();
        } else {
            EXPECT_TRUE(live_->WaitFor("MANUAL index ap 3\n", 10s)) << live_->Output();
            EXPECT_TRUE(live_->WaitFor("start ap case 3\n", 10s)) << live_->Output();
            EXPECT_TRUE(live_->WaitFor("Start Test LDS\n", 10s)) << live_->Output();
            // Started over after its verdict.
            EXPECT_TRUE(live_->WaitFor("start ap case 3\n", 30s)) << live_->Output();
            EXPECT_THAT(live_->Output(), Not(HasSubstr("start_ap_bit_test_item 3 error")));
        }
        const std::vector<std::string> sent = Sent();
        bench::Result r = Finish();
        ASSERT_TRUE(r.ok()) << r.error;
        const std::vector<std::string> tests = TestsSent(sent);
        if (c.key == DOCK_BACK_SHORT_KEY) {
            EXPECT_EQ(tests, std::vector<std::string>(tests.size(), "AT#BUMPER1=1,2%"));
        } else {
            EXPECT_EQ(tests, std::vector<std::string>{});
        }
        const std::vector<std::string> played = Prompts(r);
        std::vector<std::string> want = {"MANUAL_BIT_MODE.wav", "LED.wav"};
        want.insert(want.end(), c.prompts.begin(), c.prompts.end());
        EXPECT_TRUE(InOrder(played, want)) << ::testing::PrintToString(played);
        EXPECT_EQ(Count(played, "FAIL.wav"), 0u) << ::testing::PrintToString(played);
    }
}

TEST_F(ManualBit, SteppingWrapsBetweenTheFirstAndTheLastItem) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(PassLedCheck(START_STOP_SHORT_KEY)); // item 24
    ASSERT_TRUE(live_->WaitFor("start ap case 3\n", 10s)) << live_->Output();
    Press(DOCK_BACK_SHORT_KEY);
    EXPECT_TRUE(live_->WaitFor("KEY_PRESS set s_set_manual_case_num=0\n", 10s)) << live_->Output();
    ASSERT_TRUE(PumpUntil([&] { return Count(Sent(), "AT#BUMPER1=1,2%") > 0; })) << live_->Output();
    Press(START_STOP_SHORT_KEY);
    EXPECT_TRUE(live_->WaitFor("KEY_PRESS set s_set_manual_case_num=24\n", 10s)) << live_->Output();
    EXPECT_TRUE(live_->WaitFor("MANUAL index ap 3\n", 10s)) << live_->Output();
    bench::Result r = Finish();
    ASSERT_TRUE(r.ok()) << r.error;
    const std::vector<std::string> played = Prompts(r);
    EXPECT_TRUE(InOrder(played, {"LED.wav", "LDS.wav", "BUMPER_R.wav", "LDS.wav"}))
        << ::testing::PrintToString(played);
}

TEST_F(ManualBit, QuickPressesAnnounceEachItemButRunOnlyTheLast) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(PassLedCheck(DOCK_BACK_SHORT_KEY)); // item 0
    ASSERT_TRUE(PumpUntil([&] { return Count(Sent(), "AT#BUMPER1=1,2%") > 0; })) << live_->Output();
    for (int press = 0; press < 3; ++press) {
        if (press > 0) {
            live_->WaitFor(NEVER, 150ms);
        }
        Press(DOCK_BACK_SHORT_KEY);
    }
    const Clock::time_point last_press = Clock::now();
    ASSERT_TRUE(PumpUntil([&] { return Count(Sent(), "AT#WALLSENSOR=1%") > 0; }))
        << live_->Output();
    // The selection settles only after the buttons were left alone for half a second.
    EXPECT_GE(Clock::now() - last_press, 450ms);
    bench::Result r = Finish();
    ASSERT_TRUE(r.ok()) << r.error;
    for (int item = 1; item <= 3; ++item) {
        EXPECT_THAT(r.out + r.err,
                    HasSubstr("KEY_PRESS set s_set_manual_case_num=" + std::to_string(item)));
    }
    const std::vector<std::string> tests = TestsSent(AtTexts(r.mcu_journal));
    EXPECT_EQ(Count(tests, "AT#BUMPER0=1,1%"), 0u);
    EXPECT_EQ(Count(tests, "AT#DBXON=1,5%"), 0u);
    EXPECT_GT(Count(tests, "AT#WALLSENSOR=1%"), 0u);
    const std::vector<std::string> played = Prompts(r);
    EXPECT_TRUE(InOrder(played, {"BUMPER_R.wav", "BUMPER_L.wav", "DBXON.wav", "WALLSENSOR.wav"}))
        << ::testing::PrintToString(played);
}

TEST_F(ManualBit, ATestThatDoesNotLoopWaitsForAKeyAfterItsPass) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(PassLedCheck(DOCK_BACK_SHORT_KEY)); // item 0
    // Forward to item 11, the main brush, faster than the selection settles.
    for (int press = 0; press < 11; ++press) {
        live_->WaitFor(NEVER, 100ms);
        Press(DOCK_BACK_SHORT_KEY);
    }
    ASSERT_TRUE(live_->WaitFor("AT#BRUSH=0,50% not loop, so wait KEY_PRESS\n", 10s))
        << live_->Output();
    // Held: nothing is sent again while no button is touched.
    live_->WaitFor(NEVER, 1500ms);
    EXPECT_EQ(Count(Sent(), "AT#BRUSH=0,50%"), 1u);
    // Any key report releases it, also one that does not step.
    Press(START_STOP_DOWN_KEY);
    ASSERT_TRUE(live_->WaitFor("AT#BRUSH=0,50% not loop, so wait KEY_PRESS\n", 10s))
        << live_->Output();
    EXPECT_EQ(Count(Sent(), "AT#BRUSH=0,50%"), 2u);
    bench::Result r = Finish();
    ASSERT_TRUE(r.ok()) << r.error;
    const std::vector<std::string> played = Prompts(r);
    EXPECT_TRUE(InOrder(played, {"BRUSH.wav", "SUCCESS.wav", "SUCCESS.wav"}))
        << ::testing::PrintToString(played);
}

TEST_F(ManualBit, AnMcuResetMidSequenceLeavesEveryLaterTestItsOwnAnswer) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Each answer of the right bumper's test is "not completed" with a number of its own.
    ASSERT_EQ(live_->McuControl("answer AT#BUMPER1=1,2% -457;{n}"), "ok");
    ASSERT_NO_FATAL_FAILURE(PassLedCheck(DOCK_BACK_SHORT_KEY));
    ASSERT_TRUE(PumpUntil([&] { return Count(Sent(), "AT#BUMPER1=1,2%") >= 3; }))
        << live_->Output();
    ASSERT_EQ(live_->McuControl("reset 300"), "ok");
    const size_t before = Count(Sent(), "AT#BUMPER1=1,2%");
    EXPECT_TRUE(PumpUntil([&] { return Count(Sent(), "AT#BUMPER1=1,2%") >= before + 3; }))
        << live_->Output();
    bench::Result r = Finish();
    ASSERT_TRUE(r.ok()) << r.error;
    // The answers taken, in order: each one once, none an earlier one again.
    std::vector<int> numbers;
    const std::string mark = "get result:size(";
    for (size_t at = r.out.find(mark); at != std::string::npos; at = r.out.find(mark, at + 1)) {
        const size_t text = r.out.find("):-457;", at);
        if (text != std::string::npos && text < r.out.find('\n', at)) {
            numbers.push_back(std::atoi(r.out.c_str() + text + 7));
        }
    }
    ASSERT_GE(numbers.size(), before + 2) << r.out;
    for (size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_GT(numbers[i], numbers[i - 1]) << ::testing::PrintToString(numbers);
    }
    EXPECT_LE(Count(r.out + r.err, "lost data:should be index="), 1u);
}

TEST_F(ManualBit, SigtermTearsDownAndAsksForShutdown) {
    // The tool in the background of a shell that sends SIGTERM on a line of input, then shows
    // what is left in the run's namespaces. Info level shows the mode request.
    ASSERT_NO_FATAL_FAILURE(Start({"sh", "-c",
                                   std::string("mcu_probe -p i -t '") + COMMAND +
                                       "' & p=$!; read go; kill -TERM $p; wait $p; "
                                       "echo status=$?; "
                                       "echo queues=$(ipcs -q | grep -c '^0x'); "
                                       "echo probes=$(ps -e -o comm= | grep -c mcu_probe)"}));
    ASSERT_NO_FATAL_FAILURE(PassLedCheck(DOCK_BACK_SHORT_KEY));
    ASSERT_TRUE(PumpUntil([&] { return Count(Sent(), "AT#BUMPER1=1,2%") > 0; })) << live_->Output();
    ASSERT_TRUE(live_->Write("go\n"));
    bench::Result r = Finish(false);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    const std::string out = r.out + r.err;
    EXPECT_THAT(r.out, HasSubstr("status=0\n"));
    EXPECT_THAT(r.out, HasSubstr("queues=0\n"));
    EXPECT_THAT(r.out, HasSubstr("probes=0\n"));
    EXPECT_THAT(out, HasSubstr("ExitManualBit\n"));
    EXPECT_THAT(out, HasSubstr("exit_ap_bit_pthread, return\n"));
    EXPECT_THAT(out, HasSubstr("sysmode=0x6,reason=4,need_result=1\n"));
    // Every AP case thread that was created was joined again.
    size_t created = 0;
    size_t joined = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        created += line.find(":create pthread ") != std::string::npos ? 1 : 0;
        joined += line.find("cancel pthread ") != std::string::npos &&
                          line.find("...ok") != std::string::npos
                      ? 1
                      : 0;
    }
    EXPECT_EQ(joined, created) << out;
}

} // namespace
