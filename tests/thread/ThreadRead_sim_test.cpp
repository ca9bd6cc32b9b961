#include "thread/ThreadRead.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "sim_mcu_client.h"
#include "support/sim_mcu_run.h"
#include "support/test_support.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Asynchronous events get this long; they normally take milliseconds.
constexpr int EVENT_TIMEOUT_MS = 20000;

// Gives every asynchronous check the same 20 s limit.
bool WaitFor(const std::function<bool()> &done) {
    return test_support::WaitFor(done, EVENT_TIMEOUT_MS);
}

// Counts overlapping matches too, because the search resumes one character past each hit.
size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// These atomics are shared between the reader thread, which calls the callbacks, and the test
// thread, which polls them.
std::atomic<int> s_key_calls{0};
std::atomic<uint8_t> s_key_byte{0};
std::atomic<int> s_dock_calls{0};
std::atomic<uint16_t> s_dock_value{0};

void RecordKey(const Key_u *key, int len) {
    s_key_byte.store(key->u8RptKeyVal);
    // A report of the wrong length adds 100 instead of 1, so a bad length shows as a jump in the
    // count rather than passing as one more call.
    s_key_calls.fetch_add(len == 1 ? 1 : 100);
}

void RecordDock(const Sensor_u *dock, int len) {
    s_dock_value.store(dock->u16Val);
    // Same scheme for the dock: only a two-byte report adds 1.
    s_dock_calls.fetch_add(len == 2 ? 1 : 100);
}

// The MCU link open to a simulated MCU of the test's own, the main log on a scratch file with
// level tags, and a fresh store.
class ReadThreadRun : public test_support::SimMcuRun {
  protected:
    void SetUp() override {
        // The counters are globals that outlive each test, so they restart at 0 here; the stored
        // bytes are not reset.
        s_key_calls.store(0);
        s_dock_calls.store(0);
        ASSERT_NO_FATAL_FAILURE(OpenMainLog(LOG_STYLE_LEVEL | LOG_STYLE_FORMAT));
        // Only what a test provokes should arrive.
        ASSERT_NO_FATAL_FAILURE(OpenLink({"7", "8", "210"}));
    }

    void TearDown() override {
        CloseLink();
        CloseMainLog();
    }

    // Reads the whole main log as it stands; several callers look at it only after the reader has
    // ended.
    std::string Log() const { return test_support::ReadFile(dir_.file("main.log")); }

    bool Journalled(int id) const {
        // True once any journalled item has this id, waiting up to EVENT_TIMEOUT_MS.
        return sim_.wait_journal(
            [id](const std::vector<sim_mcu::JournalItem> &items) {
                for (const sim_mcu::JournalItem &item : items) {
                    if (item.id == id) {
                        return true;
                    }
                }
                return false;
            },
            EVENT_TIMEOUT_MS);
    }
};

TEST_F(ReadThreadRun, TakesInTheMcuReportsUntilTheRunEnds) {
    // The callbacks are set before the thread starts, so the start-up reports already reach them.
    set_key_cb(RecordKey);
    set_dock_cb(RecordDock);
    ASSERT_EQ(kv_pthread_create(&stPidItem_Read), 0);

    // At start the reader turns the heartbeat off and asks for every status and the clock.
    ASSERT_TRUE(Journalled(CMD_GET_RTC_ID));
    // Collects every item journalled up to the clock question; exactly three are expected, so
    // nothing else went out before it.
    std::vector<int> first;
    for (const sim_mcu::JournalItem &item : sim_.journal()) {
        first.push_back(item.id);
        if (item.id == COMM_HEART_BEAT_ID) {
            EXPECT_EQ(item.payload, (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
        }
    }
    EXPECT_EQ(first, (std::vector<int>{COMM_HEART_BEAT_ID, CMD_GET_ALL_STATUS_ID, CMD_GET_RTC_ID}));
    EXPECT_TRUE(WaitFor([] {
        for (int id : {RPT_STATUS_DOCK_ID, RPT_STATUS_BUMPER_ID, RPT_STATUS_DROP_ID,
                       RPT_STATUS_CLIFF_ID, RPT_STATUS_DUSTIN_ID, RPT_RTC_ID}) {
            if (g_InitFlag[id].load() == 0) {
                return false;
            }
        }
        return true;
    }));
    // Baseline taken after the start-up dock report, so the later dock check counts only the
    // report provoked below.
    const int dock_calls = s_dock_calls.load();

    // The same key pressed twice is two events.
    ASSERT_EQ(sim_.control("key 3"), "ok");
    ASSERT_TRUE(WaitFor([] { return s_key_calls.load() == 1; }));
    const uint8_t first_key = s_key_byte.load();
    // The low six bits hold the key; the second press keeps them but must differ in the upper
    // bits.
    EXPECT_EQ(first_key & 0x3f, DOCK_BACK_SHORT);
    ASSERT_EQ(sim_.control("key 3"), "ok");
    ASSERT_TRUE(WaitFor([] { return s_key_calls.load() == 2; }));
    EXPECT_EQ(s_key_byte.load() & 0x3f, DOCK_BACK_SHORT);
    EXPECT_NE(s_key_byte.load(), first_key);
    EXPECT_EQ(g_uKey.load().u8RptKeyVal, s_key_byte.load());

    ASSERT_EQ(sim_.control("dock 1"), "ok");
    // The count must rise above the baseline and the callback must have seen value 1.
    EXPECT_TRUE(WaitFor([&] { return s_dock_calls.load() > dock_calls && s_dock_value == 1; }));
    EXPECT_EQ(g_uDock.load().u16Val, 1);

    ASSERT_EQ(sim_.control("battery soc=55 mv=14000"), "ok");
    EXPECT_TRUE(WaitFor([] {
        const Bat_st bat = g_stBat.load();
        return bat.u8Soc == 55 && bat.u16VolVal == 14000;
    }));

    // Packages that ask for it are answered.
    ASSERT_EQ(sim_.control("request 1"), "ok");
    ASSERT_EQ(sim_.control("report 15"), "ok");
    EXPECT_TRUE(Journalled(COMM_ANSWER_ID));
    EXPECT_TRUE(WaitFor([] { return g_InitFlag[RPT_DOCK_VOL_ID].load() == 1; }));
    ASSERT_EQ(sim_.control("request 0"), "ok");

    // Two indices skipped are one loss.
    ASSERT_EQ(sim_.control("skip 2"), "ok");
    ASSERT_EQ(sim_.control("sn SIM-0042"), "ok");
    ASSERT_EQ(sim_.control("report 3"), "ok");
    EXPECT_TRUE(WaitFor([] { return g_InitFlag[RPT_SN_ID].load() == 1; }));
    EXPECT_STREQ(g_stSN.load().as8SN, "SIM-0042");

    g_exit_process.store(1);
    kv_pthread_join(&stPidItem_Read);
    // Stopping happens through g_exit_process, and after the join the thread's pid reads 0.
    EXPECT_EQ(stPidItem_Read.pid.load(), 0u);

    const std::string log = Log();
    EXPECT_NE(log.find("<N>: g_eSysMode_AP=0x0\n"), std::string::npos);
    EXPECT_EQ(Count(log, "<E>: thr_read_fn exit!!!\n"), 1u) << log;
    EXPECT_EQ(Count(log, "<E>: lost data:should be index="), 1u) << log;
    // The timing line is parsed first. The count line is then searched from one past it, so the
    // "read " prefix cannot match the timing line again.
    unsigned long long start = 0, end = 0;
    long long span = -1;
    const size_t times = log.find("<N>: read start ");
    ASSERT_NE(times, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + times, "<N>: read start %llums, end %llums, time=%lldms\n",
                          &start, &end, &span),
              3);
    EXPECT_GE(end, start);
    // The logged span must equal end minus start exactly.
    EXPECT_EQ(static_cast<unsigned long long>(span), end - start);
    unsigned long read = 0, failed = 0, lost = 0;
    const size_t counts = log.find("<N>: read ", times + 1);
    ASSERT_NE(counts, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + counts,
                          "<N>: read %lu package, read fail %lu times,lost %lu package\n", &read,
                          &failed, &lost),
              3)
        << log.substr(counts);
    // At least the start-up answers, two keys, the dock, the battery, the dock voltage and the
    // serial number arrived in packages of their own.
    EXPECT_GE(read, 7u);
    EXPECT_EQ(lost, 1u);
}

TEST_F(ReadThreadRun, EndsAtOnceWhenTheMcuSitsInItsUpgradeLoader) {
    std::atomic<int> rc{1};
    // rc starts at 1 so the wait can tell a returned reader from one still running.
    std::thread reader([&rc] { rc.store(thr_read_fn()); });
    ASSERT_TRUE(Journalled(CMD_GET_RTC_ID));
    ASSERT_EQ(sim_.control("mode loader"), "ok");
    const bool ended = WaitFor([&rc] { return rc.load() != 1; });
    // If the reader has not ended, g_exit_process is set so the join cannot hang; the assertion
    // after the join still fails the test.
    if (!ended) {
        g_exit_process.store(1);
    }
    reader.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(rc.load(), ERR_MCU_IN_UPGREADE_MODE);
    // The loader path returns the error code and leaves g_exit_process at 0.
    EXPECT_EQ(g_exit_process.load(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("<E>: MCU_IN_UPGREADE_MODE\n"), std::string::npos) << log;
    // Neither the exit line nor the read counts may appear after a loader return.
    EXPECT_EQ(log.find("thr_read_fn exit!!!"), std::string::npos) << log;
    EXPECT_EQ(log.find("<N>: read "), std::string::npos) << log;
}

} // namespace
