/*
 * Tests the AP BIT case table and its per-case worker threads, with a fake worker on the wifi
 * entry that answers the cmd/result handshake with a verdict the test chooses. SetUp saves the
 * table's hooks through KeepOnlyApCase and zeroes the shared atomics g_verdict, g_tests_run and
 * g_exit_runs, which both the test body and the worker thread read or write. Each test starts the
 * threads with init_ap_bit_pthread, then drives them with start, stop and exit calls. TearDown
 * ends the threads before putting the saved hooks back.
 */
#include "fac_bit/ap/ap_bit_case.h"

#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit_test_util.h"
#include "support/ap_case_only.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <unistd.h>

namespace {

// A worker that keeps the handshake and passes or fails as the test says.
std::atomic<int> g_verdict{AP_BIT_STATUS_OK};
// Counts each pass from READY to a verdict, so two starts separated by a stop give 2.
std::atomic<int> g_tests_run{0};
std::atomic<int> g_exit_runs{0};

// The loop runs until g_exit_process is set, and an exit request therefore ends it whatever state
// the case is in.
void handshake_worker(ApBitCase_st &item) {
    item.result.store(AP_BIT_STATUS_INIT);
    while (g_exit_process.load() == 0) {
        // A STOP command holds the case at READY, which is what stop_ap_bit_test_item callers wait
        // for.
        if (item.cmd.load() == AP_BIT_CMD_STOP) {
            item.result.store(AP_BIT_STATUS_READY);
            usleep(AP_BIT_POLL_MS * 1000);
            continue;
        }
        // Only a READY result starts a run, so a finished verdict stays put until a STOP brings
        // the case back to READY.
        if (item.result.load() == AP_BIT_STATUS_READY) {
            item.result.store(AP_BIT_STATUS_BUSY);
            g_tests_run.fetch_add(1);
            // When g_verdict is BUSY, the result never leaves BUSY, which the teardown test relies
            // on.
            item.result.store(g_verdict.load());
        }
        usleep(AP_BIT_POLL_MS * 1000);
    }
}

void wifi_worker() {
    handshake_worker(ap_bit_case_wifi);
}
void count_exit() {
    g_exit_runs.fetch_add(1);
}

// Installs test workers for the duration of a test and restores the table afterwards.
class ApBitCaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = test_support::KeepOnlyApCase(nullptr);
        g_exit_process.store(0);
        g_verdict.store(AP_BIT_STATUS_OK);
        g_tests_run.store(0);
        g_exit_runs.store(0);
    }
    void TearDown() override {
        // The threads end before the hooks are restored, so no worker is still running against the
        // table while it changes.
        exit_ap_bit_pthread();
        test_support::RestoreApCases(saved_);
        // Clearing the flag after the exit keeps the next test's workers from leaving their loop
        // at once.
        g_exit_process.store(0);
    }

    // Polls the case's status for up to 5 seconds until it equals wanted.
    static int WaitResult(int index, int wanted) {
        return test_support::WaitApCaseStatus(
            index, [wanted](int status) { return status == wanted; }, std::chrono::seconds(5));
    }

  private:
    std::vector<test_support::ApCaseHooks> saved_;
};

TEST_F(ApBitCaseTest, TableNamesAndBadIndices) {
    EXPECT_STREQ(get_ap_bit_item_case_name(0), "Wifi");
    EXPECT_STREQ(get_ap_bit_item_case_name(3), "Lds");
    EXPECT_STREQ(get_ap_bit_item_media_name(1), "/opt/korvanel/resources/sounds/COMPASS.wav");
    EXPECT_EQ(get_ap_bit_item_case_name(4), nullptr);
    EXPECT_EQ(get_ap_bit_item_media_name(-1), nullptr);
    EXPECT_EQ(get_ap_bit_item_case_result(-1), ERR_PARA);
    EXPECT_EQ(start_ap_bit_test_item(4), ERR_PARA);
    EXPECT_EQ(stop_ap_bit_test_item(-1), ERR_PARA);
}

TEST_F(ApBitCaseTest, CaseWithoutWorkerIsInitErrorAndRefusedAtOnce) {
    EXPECT_EQ(init_ap_bit_pthread(), AP_BIT_CASE_COUNT);
    EXPECT_EQ(get_ap_bit_item_case_result(AP_BIT_CASE_COMPASS), AP_BIT_STATUS_INIT_ERROR);
    // A valid index whose case has no worker answers -2, unlike the ERR_PARA given for a bad
    // index.
    EXPECT_EQ(start_ap_bit_test_item(AP_BIT_CASE_COMPASS), -2);
    EXPECT_EQ(stop_ap_bit_test_item(AP_BIT_CASE_COMPASS), -2);
    EXPECT_EQ(stop_all_ap_test(), 0);
}

TEST_F(ApBitCaseTest, StartRunsTheTestAndStopDropsTheOutcome) {
    ap_bit_case_wifi.thread_func = wifi_worker;
    ap_bit_case_wifi.exit_func = count_exit;
    init_ap_bit_pthread();
    ASSERT_NE(ap_bit_case_wifi.pid.load(), pthread_t{0});

    EXPECT_EQ(start_ap_bit_test_item(AP_BIT_CASE_WIFI), 0);
    EXPECT_EQ(WaitResult(AP_BIT_CASE_WIFI, AP_BIT_STATUS_OK), AP_BIT_STATUS_OK);
    EXPECT_EQ(stop_ap_bit_test_item(AP_BIT_CASE_WIFI), 0);
    EXPECT_EQ(WaitResult(AP_BIT_CASE_WIFI, AP_BIT_STATUS_READY), AP_BIT_STATUS_READY);

    // A second start tests again, this time failing.
    g_verdict.store(AP_BIT_STATUS_ERROR);
    EXPECT_EQ(start_ap_bit_test_item(AP_BIT_CASE_WIFI), 0);
    EXPECT_EQ(WaitResult(AP_BIT_CASE_WIFI, AP_BIT_STATUS_ERROR), AP_BIT_STATUS_ERROR);
    EXPECT_EQ(g_tests_run.load(), 2);

    EXPECT_EQ(stop_all_ap_test(), 0);
    // stop_all_ap_test leaves the failed wifi case back at READY.
    EXPECT_EQ(get_ap_bit_item_case_result(AP_BIT_CASE_WIFI), AP_BIT_STATUS_READY);
    exit_ap_bit_pthread();
    EXPECT_EQ(ap_bit_case_wifi.pid.load(), pthread_t{0});
    EXPECT_EQ(g_exit_runs.load(), 1);
}

TEST_F(ApBitCaseTest, TeardownOfABusyCaseWaitsUntilItIsIdle) {
    ap_bit_case_wifi.thread_func = wifi_worker;
    g_verdict.store(AP_BIT_STATUS_BUSY); // no verdict: the operator would have to decide
    init_ap_bit_pthread();
    EXPECT_EQ(start_ap_bit_test_item(AP_BIT_CASE_WIFI), 0);
    EXPECT_EQ(WaitResult(AP_BIT_CASE_WIFI, AP_BIT_STATUS_BUSY), AP_BIT_STATUS_BUSY);
    // The exit has to return even though the case is still BUSY.
    exit_ap_bit_pthread();
    EXPECT_EQ(ap_bit_case_wifi.pid.load(), pthread_t{0});
    EXPECT_EQ(g_tests_run.load(), 1);
}

TEST(ApBitCaseCommand, AnythingButTheDockTestIsAnsweredNotSupported) {
    fac_test::Outcome outcome =
        fac_test::RunReported([] { return Do_BitAPCase("AT#LDS_DOCK%more"); });
    EXPECT_EQ(outcome.ret, ERR_UNSUPPORT);
    EXPECT_EQ(outcome.out, "fail,not_support;\n");
    EXPECT_EQ(outcome.log, (std::vector<std::string>{"Result |\tfail,not_support;"}));
}

} // namespace
