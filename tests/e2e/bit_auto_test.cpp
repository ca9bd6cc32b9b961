// "AT#AUTO_BIT%" in the bench: the operator presses the robot's keys through the simulated MCU,
// the test follows the sequence by the AT texts the MCU receives and the prompts the speaker
// plays, and ends the run with SIGTERM as a station does.

#include "bench.h"
#include "e2e_support.h"

#include "common_mcu.h"
#include "data_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using e2e::AtTexts;
using e2e::Count;
using e2e::InOrder;
using e2e::Prompts;
using e2e::ReadHostFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char *MAIN_LOG = "/mnt/data/korvanel/kvlog/mcu_probe.log";
// Touched on the host to have the run's shell send SIGTERM to the tool.
constexpr const char *STOP_FILE = "stop";
constexpr auto STEP_TIMEOUT = 30s;
// The whole run of the tests after the LED check, with every AP case taking its time.
constexpr auto PASS_TIMEOUT = 120s;

// The tool in the background; once told, SIGTERM to it, then what it left behind.
constexpr const char *RUN_SCRIPT = "mcu_probe -t 'AT#AUTO_BIT%' & p=$!\n"
                                   "while [ ! -e /run/bench/stop ]; do sleep 0.05; done\n"
                                   "kill -TERM $p; wait $p; echo \"status=$?\"\n"
                                   "echo queues:; tail -n +2 /proc/sysvipc/msg\n"
                                   // A process may end between the listing and its read.
                                   "echo procs:; for d in /proc/[0-9]*; do\n"
                                   "  cat $d/comm 2>/dev/null; done; exit 0\n";

const char *const MCU_CASES[] = {"DBXon",       "BumperRight", "BumperLeft",  "WallSensor",
                                 "UltraSonic",  "CliffsDrops", "WheelLeftOC", "WheelRightOC",
                                 "MainBrushOC", "SweepOC",     "WheelLeft",   "WheelRight"};
const char *const MCU_PROMPTS[] = {"DBXON.wav",      "BUMPER_R.wav",   "BUMPER_L.wav",
                                   "WALLSENSOR.wav", "ULTRASONIC.wav", "CLIFFS_DROPS.wav",
                                   "WHEEL_OC_L.wav", "WHEEL_OC_R.wav", "BRUSH_OC.wav",
                                   "SWEEP_OC.wav",   "WHEEL_L.wav",    "WHEEL_R.wav"};
const char *const AP_CASES[] = {"Wifi", "Compass", "Charging", "Lds"};

// Sensor tests answer at once, so that a pass runs through without sensors being triggered.
std::string SensorsPass() {
    std::string state;
    for (const char *cmd : {"AT#DBXON=0,5%", "AT#BUMPER1=0,2%", "AT#BUMPER0=0,1%",
                            "AT#WALLSENSOR=0%", "AT#ULTRASONIC=0%"}) {
        state += std::string("answer ") + cmd + " 0;\\n\n";
    }
    return state;
}

// The RESULT records of the main log, each from its tab on.
std::vector<std::string> Records(const std::string &log) {
    std::vector<std::string> records;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("RESULT|\t");
        if (at != std::string::npos) {
            records.push_back(line.substr(at + 8));
        }
    }
    return records;
}

// One run of the sequence on a robot whose AP devices are all good (see e2e::WithGoodApDevices).
class AutoBit {
  public:
    explicit AutoBit(const std::string &mcu_state) {
        char tmpl[] = "/tmp/bit_auto.XXXXXX";
        const char *made = mkdtemp(tmpl);
        share_ = made != nullptr ? made : "";
        bench::RunSetup setup;
        setup.argv = {"sh", "-c", RUN_SCRIPT};
        setup.mcu = true;
        setup.mcu_state = mcu_state;
        setup.timeout = 300s;
        setup.share = {share_};
        e2e::WithSound(setup, MP_ALSA_CONFIG, share_ + "/speaker.raw", prompts::PromptNames());
        e2e::WithGoodApDevices(setup, SIM_LDS, SIM_COMPASS);
        live_ = std::make_unique<bench::Live>(setup);
    }
    ~AutoBit() {
        live_.reset();
        if (!share_.empty()) {
            std::remove((share_ + "/speaker.raw").c_str());
            rmdir(share_.c_str());
        }
    }

    std::string error() const { return share_.empty() ? "no temp dir" : live_->error(); }
    std::string Journal() const { return ReadHostFile(live_->mcu_journal()); }
    std::vector<std::string> Texts() const { return AtTexts(Journal()); }
    std::vector<std::string> PlayedPrompts() const {
        return Prompts(ReadHostFile(share_ + "/speaker.raw"));
    }

    // Waits until the MCU received text at least n times.
    bool WaitText(const std::string &text, size_t n = 1) {
        return WaitUntil([&] { return Count(Texts(), text) >= n; });
    }
    bool WaitPrompts(size_t n) {
        return WaitUntil([&] { return PlayedPrompts().size() >= n; });
    }
    bool WaitUntil(const std::function<bool()> &done,
                   std::chrono::milliseconds timeout = STEP_TIMEOUT) {
        return e2e::PumpUntil(*live_, done, timeout);
    }

    // Keys pressed while a prompt plays are cleared by the wait that follows it.
    void KeyAfterPrompts(size_t n, int value) {
        ASSERT_TRUE(WaitPrompts(n)) << n;
        std::this_thread::sleep_for(300ms);
        Key(value);
    }

    // The operator presses a button as a person does: key-down, then the short or long event.
    void Key(int value) {
        const char *press = value == START_STOP_SHORT  ? "start_stop short"
                            : value == START_STOP_LONG ? "start_stop long"
                            : value == DOCK_BACK_SHORT ? "dock_back short"
                            : value == DOCK_BACK_LONG  ? "dock_back long"
                                                       : nullptr;
        ASSERT_NE(press, nullptr) << value;
        EXPECT_EQ(live_->McuControl(std::string("press ") + press), "ok");
    }
    void Mcu(const std::string &line) { EXPECT_EQ(live_->McuControl(line), "ok"); }

    // Accepts the LEDs once the check has cycled to red.
    void AcceptLeds() {
        ASSERT_TRUE(WaitText("AT#LED=1%"));
        Key(START_STOP_SHORT);
    }

    // The operator takes the robot off the dock and, once the charging case has asked for the
    // dock's state twice since, puts it back.
    void Redock() {
        const size_t asked = e2e::Payloads(Journal(), CMD_GET_STATUS_DOCK_ID).size();
        Mcu("dock 0");
        ASSERT_TRUE(WaitUntil(
            [&] { return e2e::Payloads(Journal(), CMD_GET_STATUS_DOCK_ID).size() >= asked + 2; }));
        Mcu("dock 1");
    }

    // The operator acknowledges each fail sound and docks the robot when the charging case is
    // announced, until the MCU receives until.
    void OperateUntil(const std::string &until) {
        size_t seen = PlayedPrompts().size();
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::vector<std::string> played = PlayedPrompts();
                if (Count(Texts(), until) > 0) {
                    return true;
                }
                for (; seen < played.size(); ++seen) {
                    if (played[seen] == "FAIL.wav") {
                        std::this_thread::sleep_for(300ms);
                        Key(DOCK_BACK_SHORT);
                    } else if (played[seen] == "CHARGING.wav") {
                        Redock();
                    }
                }
                return false;
            },
            PASS_TIMEOUT))
            << until << " not reached; the MCU received: " << ::testing::PrintToString(Texts())
            << " prompts: " << ::testing::PrintToString(PlayedPrompts());
    }

    // SIGTERM to the tool; the run ends once it is gone.
    bench::Result Stop() {
        std::ofstream(live_->dir() + "/" + STOP_FILE).put('\n');
        bench::Result r = live_->Wait();
        pcm_ = ReadHostFile(share_ + "/speaker.raw");
        return r;
    }
    const std::string &pcm() const { return pcm_; }

  private:
    std::string share_;
    std::unique_ptr<bench::Live> live_;
    std::string pcm_;
};

// SIGTERM ended the tool with status 0 and it left no queue and no process behind.
void ExpectCleanEnd(const bench::Result &r) {
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    const size_t procs = r.out.find("status=0\nqueues:\nprocs:\n");
    ASSERT_NE(procs, std::string::npos) << r.out << r.err;
    EXPECT_THAT(r.out.substr(procs), Not(HasSubstr("mcu_probe"))) << r.out;
}

std::vector<std::string> GoodPassRecords() {
    std::vector<std::string> records = {"[AutoBit]",   "Fan=pass;", "Brush=pass;",
                                        "Sweep=pass;", "IMU=pass;", "LastStation=pass;",
                                        "Leds=pass;"};
    for (const char *name : MCU_CASES) {
        records.push_back(std::string(name) + "=pass:0;");
    }
    for (const char *name : AP_CASES) {
        records.push_back(std::string(name) + "=pass;");
    }
    return records;
}

TEST(AutoBitSequence, GoodRobotPassesEveryItemInOrder) {
    AutoBit run("mode auto_bit\n" + SensorsPass());
    ASSERT_TRUE(run.error().empty()) << run.error();
    run.AcceptLeds();
    run.OperateUntil("AT#TESTINFO=5,3%");
    // The verdict sounds before the operator stops the run.
    ASSERT_TRUE(run.WaitUntil([&] {
        return InOrder(run.PlayedPrompts(), {"TEST_OVER.wav", "RESULT.wav", "SUCCESS.wav"});
    }));
    bench::Result r = run.Stop();
    ExpectCleanEnd(r);

    EXPECT_THAT(Records(r.files[MAIN_LOG]), ElementsAreArray(GoodPassRecords()));
    const std::vector<std::string> texts = AtTexts(r.mcu_journal);
    EXPECT_TRUE(InOrder(texts, {"AT#FOURTESTRET?%", "AT#TESTINFO=5,1%", "AT#DBXON=0,5%",
                                "AT#WHEEL=0,0,500%", "AT#TESTINFO=5,3%"}));
    EXPECT_EQ(Count(texts, "AT#TESTINFO=5,1%"), 1u);
    EXPECT_EQ(Count(texts, "AT#TESTINFO=5,2%"), 0u);
    EXPECT_EQ(Count(texts, "AT#TESTINFO=5,3%"), 1u);
    // No record goes to the console.
    EXPECT_THAT(r.out, Not(HasSubstr("RESULT|")));

    std::vector<std::string> expected_prompts = {"LED.wav", "SUCCESS.wav"};
    for (const char *prompt : MCU_PROMPTS) {
        expected_prompts.push_back(prompt);
        expected_prompts.push_back("SUCCESS.wav");
    }
    for (const char *prompt : {"WIFI.wav", "COMPASS.wav", "CHARGING.wav", "LDS.wav"}) {
        expected_prompts.push_back(prompt);
        expected_prompts.push_back("SUCCESS.wav");
    }
    for (const char *prompt : {"TEST_OVER.wav", "RESULT.wav", "SUCCESS.wav"}) {
        expected_prompts.push_back(prompt);
    }
    const std::vector<std::string> played = Prompts(run.pcm());
    EXPECT_TRUE(InOrder(played, expected_prompts)) << ::testing::PrintToString(played);
    EXPECT_EQ(Count(played, "FAIL.wav"), 0u) << ::testing::PrintToString(played);
    // Each prompt heard whole before the next; the last may have been cut by the stop.
    ASSERT_FALSE(played.empty());
    EXPECT_TRUE(e2e::HeardWhole(run.pcm(), played.size() - 1)) << ::testing::PrintToString(played);
}

TEST(AutoBitSequence, PreviousStationFailureHoldsUntilRetest) {
    // Fan, Brush and IMU passed; the previous station failed the robot.
    AutoBit run("mode auto_bit\nanswer AT#FOURTESTRET?% -456,27;\\n\n");
    ASSERT_TRUE(run.error().empty()) << run.error();
    // Neither acknowledging nor the start key leaves the prompt.
    run.KeyAfterPrompts(1, DOCK_BACK_SHORT);
    run.KeyAfterPrompts(2, START_STOP_SHORT);
    ASSERT_TRUE(run.WaitPrompts(3));
    EXPECT_EQ(Count(run.Texts(), "AT#FOURTESTRET?%"), 1u);
    run.KeyAfterPrompts(3, DOCK_BACK_LONG);
    ASSERT_TRUE(run.WaitText("AT#FOURTESTRET?%", 2));
    bench::Result r = run.Stop();
    ExpectCleanEnd(r);

    const std::vector<std::string> records = Records(r.files[MAIN_LOG]);
    ASSERT_GE(records.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(records.begin(), records.begin() + 3),
                ElementsAre("[AutoBit]", "LastStation=fail;", "[AutoBit]"));
    const std::vector<std::string> texts = AtTexts(r.mcu_journal);
    EXPECT_TRUE(InOrder(texts, {"AT#FOURTESTRET?%", "AT#RETEST%", "AT#FAN=0,50%", "AT#BRUSH=0,50%",
                                "AT#SWEEP=0,50%", "AT#IMU%", "AT#FOURTESTRET?%"}));
    // A pass left with the re-test key writes no test record.
    EXPECT_EQ(Count(texts, "AT#TESTINFO=5,1%"), 0u);
    const std::vector<std::string> played = Prompts(run.pcm());
    EXPECT_GE(Count(played, "PRE_STATION_FAIL.wav"), 3u) << ::testing::PrintToString(played);
    EXPECT_EQ(Count(played, "LED.wav"), 0u);
}

TEST(AutoBitSequence, FailedPreTestIsPromptedAloneThenLedsRejected) {
    // Fan, Sweep and IMU passed: Brush alone failed.
    AutoBit run("mode auto_bit\nanswer AT#FOURTESTRET?% -456,13;\\n\n" + SensorsPass());
    ASSERT_TRUE(run.error().empty()) << run.error();
    run.KeyAfterPrompts(2, DOCK_BACK_SHORT);
    // The LEDs rejected, and the rejection acknowledged.
    ASSERT_TRUE(run.WaitText("AT#LED=1%", 2));
    run.Key(DOCK_BACK_SHORT);
    ASSERT_TRUE(run.WaitText("AT#LED=1%", 3));
    std::this_thread::sleep_for(400ms);
    run.Key(DOCK_BACK_SHORT);
    run.OperateUntil("AT#TESTINFO=5,2%");
    bench::Result r = run.Stop();
    ExpectCleanEnd(r);

    const std::vector<std::string> records = Records(r.files[MAIN_LOG]);
    ASSERT_GE(records.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(records.begin(), records.begin() + 4),
                ElementsAre("[AutoBit]", "Brush=fail;", "Leds=fail;", "DBXon=pass:0;"));
    const std::vector<std::string> played = Prompts(run.pcm());
    EXPECT_TRUE(InOrder(played, {"BRUSH.wav", "FAIL.wav", "LED.wav", "FAIL.wav", "DBXON.wav"}))
        << ::testing::PrintToString(played);
    EXPECT_EQ(Count(played, "FAN.wav") + Count(played, "SWEEP.wav") + Count(played, "IMU.wav"), 0u);
}

TEST(AutoBitSequence, UntriggeredSensorFailsWithItsLastAnswerAndKey4Retests) {
    // The right bumper is never pressed: its test keeps answering "not completed".
    AutoBit run("mode auto_bit\nanswer AT#DBXON=0,5% 0;\\n\n");
    ASSERT_TRUE(run.error().empty()) << run.error();
    run.AcceptLeds();
    ASSERT_TRUE(run.WaitText("AT#BUMPER1=0,2%", 3));
    run.Key(DOCK_BACK_SHORT);
    ASSERT_TRUE(run.WaitText("AT#LED=1%", 2));
    std::this_thread::sleep_for(400ms);
    run.Key(DOCK_BACK_LONG);
    ASSERT_TRUE(run.WaitText("AT#FOURTESTRET?%", 2));
    bench::Result r = run.Stop();
    ExpectCleanEnd(r);

    const std::vector<std::string> records = Records(r.files[MAIN_LOG]);
    ASSERT_GE(records.size(), 11u);
    EXPECT_THAT(std::vector<std::string>(records.begin() + 7, records.begin() + 11),
                ElementsAre("DBXon=pass:0;", "BumperRight=fail,-457;", "[AutoBit]", "Fan=pass;"));
    const std::vector<std::string> texts = AtTexts(r.mcu_journal);
    EXPECT_EQ(Count(texts, "AT#BUMPER0=0,1%"), 0u);
    EXPECT_EQ(Count(texts, "AT#TESTINFO=5,2%") + Count(texts, "AT#TESTINFO=5,3%"), 0u);
    EXPECT_TRUE(InOrder(texts, {"AT#BUMPER1=0,2%", "AT#RETEST%", "AT#IMU%", "AT#FOURTESTRET?%"}));
}

TEST(AutoBitSequence, TheOperatorsFailCountsAfterOtherButtonsWerePressed) {
    // Neither bumper is ever pressed: both tests keep answering "not completed".
    AutoBit run("mode auto_bit\nanswer AT#DBXON=0,5% 0;\\n\n");
    ASSERT_TRUE(run.error().empty()) << run.error();
    run.AcceptLeds();
    ASSERT_TRUE(run.WaitText("AT#BUMPER1=0,2%", 2));
    run.Key(DOCK_BACK_SHORT);
    // The failure acknowledged; the left bumper's test starts.
    ASSERT_TRUE(run.WaitUntil([&] { return Count(run.PlayedPrompts(), "FAIL.wav") >= 1u; }));
    std::this_thread::sleep_for(300ms);
    run.Key(DOCK_BACK_SHORT);
    ASSERT_TRUE(run.WaitText("AT#BUMPER0=0,1%", 2));
    // Four key events after the acknowledgement, the last one the same as the one it consumed.
    run.Key(START_STOP_SHORT);
    run.Key(DOCK_BACK_SHORT);
    ASSERT_TRUE(run.WaitUntil([&] { return Count(run.PlayedPrompts(), "FAIL.wav") >= 2u; }))
        << ::testing::PrintToString(run.Texts());
    bench::Result r = run.Stop();
    ExpectCleanEnd(r);

    const std::vector<std::string> records = Records(r.files[MAIN_LOG]);
    EXPECT_TRUE(InOrder(records, {"BumperRight=fail,-457;", "BumperLeft=fail,-457;"}))
        << ::testing::PrintToString(records);
}

TEST(AutoBitSequence, CliffDropFailureNamesEachSensor) {
    // Right drop, front-right and back-right cliffs.
    AutoBit run("mode auto_bit\n" + SensorsPass() +
                "answer AT#CLIFFDROP=1% -456,0,2,68,0,0,0,0;\\n\n");
    ASSERT_TRUE(run.error().empty()) << run.error();
    run.AcceptLeds();
    ASSERT_TRUE(run.WaitText("AT#CLIFFDROP=1%"));
    ASSERT_TRUE(run.WaitText("AT#LED=1%", 2));
    const std::vector<std::string> sensors = {"DROP_R.wav", "CLIFF_FR.wav", "CLIFF_BR.wav"};
    // Any other key than acknowledge or re-test names the sensors again.
    ASSERT_TRUE(run.WaitUntil([&] { return Count(run.PlayedPrompts(), "FAIL.wav") >= 1u; }));
    std::this_thread::sleep_for(300ms);
    run.Key(START_STOP_SHORT);
    ASSERT_TRUE(run.WaitUntil([&] { return Count(run.PlayedPrompts(), "FAIL.wav") >= 2u; }));
    std::this_thread::sleep_for(300ms);
    run.Key(DOCK_BACK_SHORT);
    ASSERT_TRUE(run.WaitText("AT#WHEELOC=0,1,500%"));
    bench::Result r = run.Stop();
    ExpectCleanEnd(r);

    const std::vector<std::string> records = Records(r.files[MAIN_LOG]);
    EXPECT_THAT(records, ::testing::Contains("CliffsDrops=fail,-456,0,2,68,0,0,0,0;"));
    std::vector<std::string> played = Prompts(run.pcm());
    const auto from = std::find(played.begin(), played.end(), "CLIFFS_DROPS.wav");
    ASSERT_NE(from, played.end());
    EXPECT_THAT(std::vector<std::string>(from + 1, std::min(from + 10, played.end())),
                ElementsAre("DROP_R.wav", "CLIFF_FR.wav", "CLIFF_BR.wav", "FAIL.wav", "DROP_R.wav",
                            "CLIFF_FR.wav", "CLIFF_BR.wav", "FAIL.wav", "WHEEL_OC_L.wav"));
}

TEST(AutoBitSequence, WrongMcuModeRepeatsTheErrorOnEachShortKey) {
    AutoBit run("mode normal\n");
    ASSERT_TRUE(run.error().empty()) << run.error();
    const std::vector<std::string> error = {"SYS_MODE.wav", "ERROR.wav", "PLEASE.wav",
                                            "POWER_OFF.wav"};
    run.KeyAfterPrompts(4, DOCK_BACK_SHORT);
    run.KeyAfterPrompts(8, START_STOP_SHORT);
    ASSERT_TRUE(run.WaitPrompts(12));
    // Neither a long key nor time lets the pass go on.
    // (The long event comes when the button is let go, 1.5 s after it went down.)
    run.Key(START_STOP_LONG);
    std::this_thread::sleep_for(2500ms);
    bench::Result r = run.Stop();
    ExpectCleanEnd(r);

    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), error.begin(), error.end());
    }
    // After the stop the robot is asked to shut down, which says so.
    expected.push_back("POWER_OFF.wav");
    EXPECT_EQ(Prompts(run.pcm()), expected);
    EXPECT_THAT(r.mcu_journal, HasSubstr(" 176 7379735f6d640006\n"));
    EXPECT_THAT(Records(r.files[MAIN_LOG]), ::testing::IsEmpty());
    EXPECT_EQ(Count(AtTexts(r.mcu_journal), "AT#FOURTESTRET?%"), 0u);
}

} // namespace
