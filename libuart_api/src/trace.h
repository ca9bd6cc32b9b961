#pragma once
// The library's own trace lines, sent to the sink set with uart_api_set_trace.

namespace mcu_trace {

// Levels as the program's log uses them.
enum Level {
    LVL_ERR = 3,
    LVL_WARN = 4,
    LVL_NOTICE = 5,
    LVL_INFO = 6,
    LVL_DEBUG = 7,
};

void printf_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace mcu_trace

#define LINK_TRACE(level, ...) mcu_trace::printf_line((level), __VA_ARGS__)
