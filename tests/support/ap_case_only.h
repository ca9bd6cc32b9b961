#pragma once
// Runs one AP test case alone: the other cases of the table lose their hooks (a case without a
// worker is not run), and the table can be put back afterwards.

#include "fac_bit/ap/ap_bit_case.h"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace test_support {

using ApCaseHooks = std::array<thr_callback, 3>; // pre, worker, exit

// Clears the hooks of every case but kept; returns every case's hooks, in table order.
inline std::vector<ApCaseHooks> KeepOnlyApCase(const ApBitCase_st *kept) {
    std::vector<ApCaseHooks> saved;
    for (ApBitCase_st *item : auto_case_ap_items) {
        saved.push_back({item->pre_func, item->thread_func, item->exit_func});
        if (item != kept) {
            item->pre_func = nullptr;
            item->thread_func = nullptr;
            item->exit_func = nullptr;
        }
    }
    return saved;
}

// Puts back the hooks KeepOnlyApCase returned.
inline void RestoreApCases(const std::vector<ApCaseHooks> &saved) {
    for (size_t i = 0; i < saved.size() && i < AP_BIT_CASE_COUNT; ++i) {
        auto_case_ap_items[i]->pre_func = saved[i][0];
        auto_case_ap_items[i]->thread_func = saved[i][1];
        auto_case_ap_items[i]->exit_func = saved[i][2];
    }
}

// Case index's status once done(status) holds, or its status when timeout has passed.
template <typename Done>
inline int WaitApCaseStatus(int index, Done done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = get_ap_bit_item_case_result(index);
    while (!done(status) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(AP_BIT_POLL_MS));
        status = get_ap_bit_item_case_result(index);
    }
    return status;
}

} // namespace test_support
