/*
 * Keeps the library's notion of time: a monotonic millisecond clock, a shared offset that maps MCU
 * millisecond timestamps onto it, and clamped conversions between UTC seconds and the MCU's
 * unsigned 32-bit second count. mcu_time_offset_ms reads 0 until cal_time_offset has stored a
 * sample.
 */
#include "uart_api.h"

#include <ctime>
#include <limits>

std::atomic<int> uart_api_print_level{0};

namespace {

// MCU time counts seconds from 2000-01-01 00:00:00 UTC.
constexpr int64_t MCU_EPOCH_UTC = 946684800;
constexpr int64_t MCU_TIME_MAX = 0xFFFFFFFFll;

std::atomic<int64_t> s_ts_offset_ms{0};

} // namespace

uint64_t GetCurTimeMs(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Monotonic, so wall-clock changes never move it; tv_sec 5 and tv_nsec 250000000 give 5250.
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void cal_time_offset(int64_t mcu_ts_ms) {
    // Host minus MCU, so adding the offset to an MCU timestamp yields host milliseconds: host
    // 10000 and MCU 4000 store 6000.
    s_ts_offset_ms.store(static_cast<int64_t>(GetCurTimeMs()) - mcu_ts_ms,
                         std::memory_order_relaxed);
}

int64_t mcu_time_offset_ms(void) {
    return s_ts_offset_ms.load(std::memory_order_relaxed);
}

time_t mcutime2utc(uint32_t mcu_time) {
    int64_t utc = MCU_EPOCH_UTC + static_cast<int64_t>(mcu_time);
    // A 32-bit time_t ends in 2038, inside the MCU's range.
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        if (utc > static_cast<int64_t>(std::numeric_limits<time_t>::max())) {
            return std::numeric_limits<time_t>::max();
        }
    }
    return static_cast<time_t>(utc);
}

uint32_t utc2mcutime(time_t utc) {
    int64_t t = static_cast<int64_t>(utc) - MCU_EPOCH_UTC;
    // Times before the MCU epoch clamp to 0 rather than wrapping through the unsigned cast.
    if (t < 0) {
        return 0;
    }
    if (t > MCU_TIME_MAX) {
        return static_cast<uint32_t>(MCU_TIME_MAX);
    }
    return static_cast<uint32_t>(t);
}
