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

// The link to sim_mcu with a receiver that does for the answer cache what the program's
// report reader does: completes acknowledged sends and publishes the MCU's AT answers.
class FacBitRoundTrip : public mcu_test::SimMcuLink {
  protected:
    void SetUp() override {
        SimMcuLink::SetUp();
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
            test_support::PumpOnePackage([](int id, const uint8_t *payload, int len) {
                if (id == SPECIAL_FACTORY_ID) {
                    g_CacheFacBitResult.publish(reinterpret_cast<const char *>(payload),
                                                static_cast<size_t>(len));
                }
            });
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

} // namespace
