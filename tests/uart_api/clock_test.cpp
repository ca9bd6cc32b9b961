#include "uart_api.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(GetCurTimeMs, FollowsTheMonotonicClockInMilliseconds) {
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint64_t ms = GetCurTimeMs();
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    uint64_t low = static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
    uint64_t high = static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000;
    EXPECT_GE(ms, low);
    EXPECT_LE(ms, high);
}
