// A command that no table knows goes to the simulated MCU as text; its answer comes back
// through the report path into the answer cache and is reported unchanged (factory) or read
// as a verdict (BIT).
#include "fac_bit/common/fac_bit_common.h"

#include "fac_bit/bit/bit_main.h"
#include "fac_bit/fac_bit_main.h"
#include "fac_bit_test_util.h"
#include "support/link_pump.h"
#include "thread/ThreadRead.h"
#include "uart_api/mcu_link_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string Cached(const TextCache<MCU_FACTORY_TEXT_MAX> &cache) {
    char text[MCU_FACTORY_TEXT_MAX];
    cache.copy(text, sizeof(text));
    return text;
}

// The link to sim_mcu with a receiver that hands every item to the report reader's own item
// handling: it completes acknowledged sends and takes the answer that the command awaits.
class FacBitRoundTrip : public mcu_test::SimMcuLink {
  protected:
    void SetUp() override {
        SimMcuLink::SetUp();
        ResetReadState();
        g_FacBitReplyTag.store(0);
        g_CacheFacBitResult.clear();
        g_CacheBitResult.clear();
        running_ = true;
        receiver_ = std::thread([this] { Receive(); });
    }

    void TearDown() override {
        running_ = false;
        receiver_.join();
        SimMcuLink::TearDown();
    }

    // The AT texts the MCU received, in order.
    std::vector<std::string> Sent() {
        std::vector<std::string> texts;
        for (const sim_mcu::JournalItem &item : sim_.journal(SPECIAL_FACTORY_ID)) {
            texts.push_back(Text(item.payload));
        }
        return texts;
    }

  private:
    void Receive() {
        while (running_) {
            test_support::ForEachItemOfNextPackage(deal_mcu_item);
        }
    }

    std::atomic<bool> running_{false};
    std::thread receiver_;
};

TEST_F(FacBitRoundTrip, PassThroughSendsTheTextAndReportsTheAnswerUnchanged) {
    struct Case {
        const char *cmd;
        const char *script; // sim_mcu answer script, empty for its default table
        const char *out;
    };
    const Case cases[] = {
        {"AT+XYZ=1,2%", "ok,42;\\r\\n", "ok,42;\r\n"},
        // The station reads one line: standard output ends it when the MCU sends no line end.
        {"AT+ABC?%", "7", "7\n"},
        // An unknown command is the MCU's to refuse; its refusal is the answer.
        {"AT+NOPE%", "", "-402;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        if (*c.script != '\0') {
            ASSERT_EQ(control(std::string("answer ") + c.cmd + " " + c.script), "ok");
        }
        // A stale answer must not be taken for this command's.
        g_CacheFacBitResult.publish("stale", 5);
        fac_test::Outcome o = fac_test::RunReported([&c] { return DoFacBitCase(c.cmd); });
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.log, fac_test::ResultLines(c.out));
    }
    EXPECT_EQ(Sent(), (std::vector<std::string>{"AT+XYZ=1,2%", "AT+ABC?%", "AT+NOPE%"}));
}

TEST_F(FacBitRoundTrip, NoAnswerReportsTheTimeoutAfterSixSeconds) {
    // The acknowledgement comes, the answer text only long after the wait is over.
    ASSERT_EQ(control("answer-delay 9000"), "ok");
    Clock::time_point start = Clock::now();
    fac_test::Outcome o = fac_test::RunReported([] { return DoFacBitCase("AT+SLOW%"); });
    EXPECT_GE(Clock::now() - start, milliseconds(5900));
    EXPECT_EQ(o.ret, ERR_TIME_OUT);
    EXPECT_EQ(o.out, std::string("fail,") + errno2str(ERR_TIME_OUT) + ";\n");
    EXPECT_EQ(o.log, fac_test::ResultLines(o.out));
    EXPECT_EQ(Sent(), std::vector<std::string>{"AT+SLOW%"});
}

TEST_F(FacBitRoundTrip, SendFailureReportsUnknownWithoutWaitingForAnAnswer) {
    ASSERT_EQ(control("silent 1"), "ok");
    fac_test::Outcome o = fac_test::RunReported([] { return DoFacBitCase("AT+XYZ%"); });
    EXPECT_EQ(o.ret, ERR_UNKNOWN);
    EXPECT_EQ(o.out, std::string("fail,") + errno2str(ERR_UNKNOWN) + ";\n");
    EXPECT_EQ(o.log, fac_test::ResultLines(o.out));
}

TEST_F(FacBitRoundTrip, SendPathTakesAtMostSixtyFourCharacters) {
    const std::string longest = "AT+" + std::string(60, 'A') + "%";
    ASSERT_EQ(longest.size(), 64u);
    EXPECT_EQ(FacBitCommonCaseSent(longest.c_str()), 0);
    EXPECT_EQ(FacBitCommonCaseSent((longest + "B").c_str()), ERR_PARA);
    EXPECT_EQ(FacBitCommonCaseSent(""), ERR_PARA);
    EXPECT_EQ(FacBitCommonCaseSent(nullptr), ERR_PARA);
    EXPECT_EQ(FacBitCommonTestCase(nullptr), ERR_UNKNOWN);
    EXPECT_EQ(Sent(), std::vector<std::string>{longest});
}

TEST_F(FacBitRoundTrip, SingleBitCommandReadsTheAnswerAsAVerdict) {
    struct Case {
        const char *script;
        int ret;
        const char *out;
        bool pause; // the MCU's command buffer was full
    };
    const Case cases[] = {
        {"0;", 0, "ok;\n", false},
        {"0;\\n", 0, "ok;\n", false},
        {"-456;", ERR_BIT_TEST_FAILED, "fail;-456;\n", false},
        {"12;", 12, "fail;12;\n", false},
        {"pass", ERR_BIT_TEST_TIMEOUT, "fail;pass\n", false},
        {"-502;", ERR_RINGBUF_BUF_FULL, "fail;-502;\n", true},
        {"error,-502", ERR_BIT_TEST_TIMEOUT, "fail;error,-502\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_EQ(control(std::string("answer AT#T=1% ") + c.script), "ok");
        Clock::time_point start = Clock::now();
        fac_test::Outcome o = fac_test::RunReported([] { return DoFacBitCase("AT#T=1%"); });
        if (c.pause) {
            EXPECT_GE(Clock::now() - start, milliseconds(1900));
        }
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.log, fac_test::ResultLines(c.out));
        EXPECT_EQ(Cached(g_CacheBitResult), Cached(g_CacheFacBitResult));
    }
}

TEST_F(FacBitRoundTrip, SingleBitCommandWithoutAnswerFailsWithAnEmptyPayload) {
    ASSERT_EQ(control("silent 1"), "ok");
    fac_test::Outcome o = fac_test::RunReported([] { return DoFacBitCase("AT#T=1%"); });
    EXPECT_EQ(o.ret, ERR_UNKNOWN);
    EXPECT_EQ(o.out, "fail;\n");
    EXPECT_EQ(o.log, fac_test::ResultLines("fail;\n"));
    EXPECT_EQ(Sent(), std::vector<std::string>{"AT#T=1%"});
}

// Commands A and B alternate; the MCU numbers its answers to each ("a1", "a2" ... "b1" ...).
// Each round trip must end with its own command's next number or a failure, never with the
// other command's text nor with a number it had already.
class Alternating {
  public:
    explicit Alternating(const std::function<std::string(const std::string &)> &control) {
        EXPECT_EQ(control("answer AT+CA% a{n};\\n"), "ok");
        EXPECT_EQ(control("answer AT+CB% b{n};\\n"), "ok");
    }

    // Runs one command; returns its answer or "" after a failure.
    std::string Run(int i) {
        const bool a = i % 2 == 0;
        if (FacBitCommonTestCase(a ? "AT+CA%" : "AT+CB%") != 0) {
            return "";
        }
        const std::string got = Cached(g_CacheFacBitResult);
        int number = 0;
        char letter = 0;
        EXPECT_EQ(std::sscanf(got.c_str(), "%c%d;", &letter, &number), 2) << got;
        EXPECT_EQ(letter, a ? 'a' : 'b') << "command " << i << " took " << got;
        int &last = a ? last_a_ : last_b_;
        EXPECT_GT(number, last) << "command " << i << " took an answer again: " << got;
        last = number;
        return got;
    }

  private:
    int last_a_ = 0;
    int last_b_ = 0;
};

TEST_F(FacBitRoundTrip, LateAnswersAndTheirReplaysNeverAnswerTheNextCommand) {
    const struct {
        int delay_ms;      // every MCU package leaves this late
        bool all_answered; // the answer comes within the sender's retries
    } cases[] = {
        {0, true},
        {150, true},  // after one wait: one retransmission, replayed
        {250, true},  // after two waits
        {320, true},  // after three waits (80 ms before the sender gives up: room for a loaded
                      // machine)
        {600, false}, // after the last wait: the sends time out, the answers come all the same
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delay_ms);
        Alternating run([this](const std::string &line) { return control(line); });
        ASSERT_EQ(control("delay " + std::to_string(c.delay_ms)), "ok");
        int answered = 0;
        std::string last;
        for (int i = 0; i < 6; ++i) {
            last = run.Run(i);
            answered += last.empty() ? 0 : 1;
        }
        EXPECT_EQ(answered, c.all_answered ? 6 : 0);
        ASSERT_EQ(control("delay 0"), "ok");
        // The late answers and replays still on their way are nobody's.
        std::this_thread::sleep_for(milliseconds(c.delay_ms + 200));
        EXPECT_EQ(Cached(g_CacheFacBitResult), last);
    }
    const std::string stats = control("stats?");
    EXPECT_EQ(stats.find("retransmissions=0 "), std::string::npos) << stats;
}

TEST_F(FacBitRoundTrip, AnMcuResetMidRunCostsAtMostTheCommandsInFlight) {
    const struct {
        const char *reset; // sim_mcu control
        int at;            // before this command
    } cases[] = {
        {"reset", 2},     // reboots at once: its first answers show no session
        {"reset 150", 3}, // the command's first transmissions go into the reboot
        {"reset 600", 5}, // the whole command does
    };
    Alternating run([this](const std::string &line) { return control(line); });
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reset);
        for (; i < c.at; ++i) {
            EXPECT_FALSE(run.Run(i).empty()) << i;
        }
        ASSERT_EQ(control(c.reset), "ok");
        run.Run(i++);
        // Every later command has its own answer again.
        for (int last = i + 3; i < last; ++i) {
            EXPECT_FALSE(run.Run(i).empty()) << i;
        }
    }
}

// Commands of the soak: MP_LINK_SOAK_COMMANDS, else a short run for every build. The figures of
// docs/RELIABILITY.md come from
//   MP_LINK_SOAK_COMMANDS=3000 build/dev/tests/fac_bit_common_test --gtest_filter='*Soak*:*Single*'
int SoakCommands(int fallback) {
    const char *text = std::getenv("MP_LINK_SOAK_COMMANDS");
    int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

// The MCU's answers count its executions ({n}): the k-th answer of a command is "a<k>;" only
// when every earlier one was executed exactly once and none was lost.
TEST_F(FacBitRoundTrip, EveryCommandKeepsItsOwnAnswerThroughAnySingleLostPackage) {
    const struct {
        const char *what;
        const char *setup; // once
        const char *fault; // before each command
    } cases[] = {
        {"the answer carrying the text", "", "drop answer 1"},
        {"the AP's request", "", "drop rx 1"},
        {"the MCU's next package", "", "drop tx 1"},
        {"a late text", "answer-delay 30", "drop late 1"},
    };
    ASSERT_EQ(control("answer AT+CA% a{n};\\n"), "ok");
    const int rounds = SoakCommands(8);
    int executed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(control(std::string("answer-delay 0")), "ok");
        if (*c.setup != '\0') {
            ASSERT_EQ(control(c.setup), "ok");
        }
        for (int i = 0; i < rounds; ++i) {
            ASSERT_EQ(control(c.fault), "ok");
            ASSERT_EQ(FacBitCommonTestCase("AT+CA%"), 0) << i;
            ++executed;
            EXPECT_EQ(Cached(g_CacheFacBitResult), "a" + std::to_string(executed) + ";\n") << i;
        }
    }
    EXPECT_EQ(Sent().size(), static_cast<size_t>(executed)) << "no command ran twice";
}

TEST_F(FacBitRoundTrip, ANewSessionWhoseFirstRequestIsLostRunsItOnce) {
    ASSERT_EQ(control("answer AT+CA% a{n};\\n"), "ok");
    for (int run = 1; run <= 3; ++run) {
        // A new run: a new session, and its first package lost on the way.
        close_uart();
        ASSERT_EQ(init_uart(), 0);
        ASSERT_EQ(control("drop rx 1"), "ok");
        ASSERT_EQ(FacBitCommonTestCase("AT+CA%"), 0);
        EXPECT_EQ(Cached(g_CacheFacBitResult), "a" + std::to_string(run) + ";\n");
    }
    EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(FacBitRoundTrip, SoakWithOnePercentLossEachWayGivesNoWrongAnswerAndNoSecondRun) {
    ASSERT_EQ(control("answer AT+CA% a{n};\\n"), "ok");
    ASSERT_EQ(control("loss 1 1 27"), "ok");
    const int commands = SoakCommands(150);
    int texts = 0;
    int modes = 0;
    int batteries = 0;
    int failures = 0;
    for (int i = 0; i < commands; ++i) {
        switch (i % 3) {
        case 0:
            if (FacBitCommonTestCase("AT+CA%") != 0) {
                ++failures;
                break;
            }
            ++texts;
            // A failed command may still have run: the count goes by the MCU's journal.
            EXPECT_EQ(Cached(g_CacheFacBitResult),
                      "a" + std::to_string(sim_.journal(SPECIAL_FACTORY_ID).size()) + ";\n")
                << i;
            break;
        case 1:
            failures += (modes % 2 == 0 ? mcu_idle() : mcu_wakeup()) != 0 ? 1 : 0;
            ++modes;
            break;
        default:
            failures += sent_cmd(CMD_GET_BAT_INFO_ID, 0, nullptr, 1) != 0 ? 1 : 0;
            ++batteries;
            break;
        }
    }
    const std::string stats = control("stats?");
    std::printf("soak: %d commands, %d failures; %s\n", commands, failures, stats.c_str());
    // A failure needs four losses in a row of one request or its answers.
    EXPECT_EQ(failures, 0) << stats;
    EXPECT_EQ(sim_.journal(SPECIAL_FACTORY_ID).size(), static_cast<size_t>(texts));
    EXPECT_EQ(sim_.journal(CMD_SET_SYS_MODE_ID).size(), static_cast<size_t>(modes));
    EXPECT_EQ(sim_.journal(CMD_GET_BAT_INFO_ID).size(), static_cast<size_t>(batteries));
}

} // namespace
