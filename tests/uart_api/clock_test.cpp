/*
 * Checks GetCurTimeMs against CLOCK_MONOTONIC, conversion between Unix time and MCU time (seconds
 * counted from 946684800) with clamping at both ends, and the stored AP-minus-MCU millisecond
 * offset.
 */
#include "uart_api.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(GetCurTimeMs, FollowsTheMonotonicClockInMilliseconds) {
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint64_t ms = GetCurTimeMs();
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Both readings are cut to whole milliseconds the same way, so the helper's value must lie
    // between them.
    uint64_t low = static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
    uint64_t high = static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000;
    EXPECT_GE(ms, low);
    EXPECT_LE(ms, high);
}

TEST(McuTime, CountsSecondsFromTheStartOf2000) {
    EXPECT_EQ(mcutime2utc(0), static_cast<time_t>(946684800));
    // 1700000000 − 946684800 = 753315200.
    EXPECT_EQ(utc2mcutime(1700000000), 753315200u);
    EXPECT_EQ(mcutime2utc(753315200u), static_cast<time_t>(1700000000));
    // A time before the MCU epoch clamps to 0 rather than wrapping.
    EXPECT_EQ(utc2mcutime(946684799), 0u) << "before the MCU epoch";
    if constexpr (sizeof(time_t) >= 8) {
        // 2^32 seconds past the epoch does not fit in 32 bits and saturates at 0xFFFFFFFF.
        EXPECT_EQ(utc2mcutime(static_cast<time_t>(946684800ll + 0x100000000ll)), 0xFFFFFFFFu);
    } else {
        // With a 32-bit time_t, the largest MCU time saturates at 0x7FFFFFFF.
        EXPECT_EQ(mcutime2utc(0xFFFFFFFFu), static_cast<time_t>(0x7FFFFFFF));
    }
}

TEST(McuTime, OffsetIsApMillisecondsMinusMcuMilliseconds) {
    const int64_t mcu_ms = 5000;
    int64_t before = static_cast<int64_t>(GetCurTimeMs());
    cal_time_offset(mcu_ms);
    int64_t after = static_cast<int64_t>(GetCurTimeMs());
    // The offset is taken during the call, so it lies between the two clock readings, each minus
    // 5000.
    EXPECT_GE(mcu_time_offset_ms(), before - mcu_ms);
    EXPECT_LE(mcu_time_offset_ms(), after - mcu_ms);
}
