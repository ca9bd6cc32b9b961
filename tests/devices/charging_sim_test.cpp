// The charging worker driven through the AP case runner as a BIT sequence drives it, with the
// report reader against the simulated MCU: the dock readings that pass, what it records of the
// battery and how often it asks.
#include "fac_bit/ap/charging_case.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "fac_bit/ap/ap_bit_case.h"
#include "sim_mcu_client.h"
#include "support/ap_case_only.h"
#include "support/sim_mcu_run.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int EVENT_TIMEOUT_MS = 20000;

bool WaitFor(const std::function<bool()> &done) {
    return test_support::WaitFor(done, EVENT_TIMEOUT_MS);
}

int CaseResult() {
    return get_ap_bit_item_case_result(AP_BIT_CASE_CHARGING);
}

// Report reader on a simulated MCU of the test's own; only the charging case gets a worker.
class ChargingWorker : public test_support::SimMcuRun {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenMainLog());
        // Battery reports only as answers to the worker's requests.
        ASSERT_NO_FATAL_FAILURE(OpenLink({"8"}));
        ASSERT_EQ(kv_pthread_create(&stPidItem_Read), 0);

        saved_ = test_support::KeepOnlyApCase(&ap_bit_case_charging);
    }

    void TearDown() override {
        exit_ap_bit_pthread();
        CloseLink();
        CloseMainLog();
        test_support::RestoreApCases(saved_);
    }

    // A fresh worker, ready and not yet started.
    void CreateWorker() {
        exit_ap_bit_pthread();
        init_ap_bit_pthread();
        ASSERT_TRUE(WaitFor([] { return CaseResult() == AP_BIT_STATUS_READY; }));
    }

    size_t Requests(int id) const { return sim_.journal(id).size(); }

    // Returns once the worker has taken the MCU's current values in at least once.
    void WorkerSawCurrentValues() {
        const size_t seen = Requests(CMD_GET_STATUS_DOCK_ID);
        ASSERT_TRUE(WaitFor([&] { return Requests(CMD_GET_STATUS_DOCK_ID) >= seen + 2; }));
    }

    void Dock(int value) {
        ASSERT_EQ(sim_.control("dock " + std::to_string(value)), "ok");
        ASSERT_TRUE(WaitFor([value] { return g_uDock.load().u16Val == value; }));
    }

    void Battery(const std::string &values, int mv) {
        ASSERT_EQ(sim_.control("battery " + values), "ok");
        ASSERT_TRUE(WaitFor([mv] { return g_stBat.load().u16VolVal == mv; }));
    }

    std::vector<test_support::ApCaseHooks> saved_; // hooks of every case, to put back
};

TEST_F(ChargingWorker, PassesOnceSeenOffTheDockAndThenOnIt) {
    struct Case {
        std::vector<int> readings;
        int passes_at; // 1-based reading; 0: never
    };
    const Case cases[] = {
        {{1, 0, 1}, 3},
        {{0, 1}, 2},
        {{0, 4, 1}, 3},
        {{1, 1, 1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.readings));
        CreateWorker();
        // The first reading is there before the worker starts looking.
        Dock(c.readings[0]);
        ASSERT_EQ(start_ap_bit_test_item(AP_BIT_CASE_CHARGING), 0);
        for (size_t i = 0; i < c.readings.size(); ++i) {
            SCOPED_TRACE(i + 1);
            Dock(c.readings[i]);
            WorkerSawCurrentValues();
            const bool passed = c.passes_at != 0 && static_cast<int>(i) + 1 >= c.passes_at;
            EXPECT_EQ(CaseResult(), passed ? AP_BIT_STATUS_OK : AP_BIT_STATUS_BUSY);
        }
        ASSERT_EQ(stop_ap_bit_test_item(AP_BIT_CASE_CHARGING), 0);
        EXPECT_TRUE(WaitFor([] { return CaseResult() == AP_BIT_STATUS_READY; }));
    }
}

TEST_F(ChargingWorker, RecordsChargeVoltageAndCurrentRange) {
    Battery("soc=50 mv=15000 ma=500", 15000);
    CreateWorker();
    ASSERT_EQ(start_ap_bit_test_item(AP_BIT_CASE_CHARGING), 0);

    Battery("soc=87 mv=16532 ma=300", 16532);
    ASSERT_TRUE(WaitFor([] { return vol.load() == 16532; }));
    EXPECT_EQ(soc.load(), 87);
    // An impossible charge is not taken; the rest of the report is.
    Battery("soc=101 mv=16000 ma=1200", 16000);
    ASSERT_TRUE(WaitFor([] { return vol.load() == 16000; }));
    WorkerSawCurrentValues();
    EXPECT_EQ(soc.load(), 87);
    EXPECT_EQ(cur_min.load(), 300);
    EXPECT_EQ(cur_max.load(), 1200);

    char info[96];
    ASSERT_EQ(bit_test_charging_result_info(info, sizeof(info)), 0);
    EXPECT_STREQ(info, "soc,87,vol,16.000V,current_min,300mA,current_max,1200mA;\n");
}

TEST_F(ChargingWorker, AsksForBatteryAndDockAboutEveryTenthOfASecondWhileStarted) {
    CreateWorker();
    const size_t before = sim_.journal().size();
    const size_t idle = Requests(CMD_GET_BAT_INFO_ID);
    ASSERT_EQ(start_ap_bit_test_item(AP_BIT_CASE_CHARGING), 0);
    ASSERT_TRUE(WaitFor([&] { return Requests(CMD_GET_BAT_INFO_ID) >= idle + 8; }));
    ASSERT_EQ(stop_ap_bit_test_item(AP_BIT_CASE_CHARGING), 0);
    ASSERT_TRUE(WaitFor([] { return CaseResult() == AP_BIT_STATUS_READY; }));

    // Each round asks for the battery, then for the dock status.
    std::vector<sim_mcu::JournalItem> asked;
    const std::vector<sim_mcu::JournalItem> journal = sim_.journal();
    for (size_t i = before; i < journal.size(); ++i) {
        const sim_mcu::JournalItem &item = journal[i];
        if (item.id == CMD_GET_BAT_INFO_ID || item.id == CMD_GET_STATUS_DOCK_ID) {
            asked.push_back(item);
        }
    }
    ASSERT_GE(asked.size(), 16u);
    std::vector<uint64_t> gaps;
    for (size_t i = 0; i + 1 < asked.size(); i += 2) {
        EXPECT_EQ(asked[i].id, CMD_GET_BAT_INFO_ID);
        EXPECT_EQ(asked[i + 1].id, CMD_GET_STATUS_DOCK_ID);
        EXPECT_TRUE(asked[i].payload.empty());
        if (i >= 2) {
            gaps.push_back(asked[i].ms - asked[i - 2].ms);
        }
    }
    // A round sleeps 100 ms. The median, with generous room, as the simulated MCU's receive
    // times jitter on a loaded machine.
    std::sort(gaps.begin(), gaps.end());
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(gaps[gaps.size() / 2], 80u);
    EXPECT_LE(gaps[gaps.size() / 2], 400u);
}

} // namespace
