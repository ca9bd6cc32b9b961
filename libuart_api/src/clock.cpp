#include "uart_api.h"

#include <ctime>

std::atomic<int> uart_api_print_level{0};

uint64_t GetCurTimeMs(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
