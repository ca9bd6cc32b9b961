/*
 * Sends every trace line, with its level, to one replaceable sink. printf_line formats one line,
 * and dump_print_hex writes a heading and then 16 bytes per line. The default sink writes lines
 * whose level is at or below uart_api_print_level to standard error. uart_api_set_trace replaces
 * the sink, and a null sink restores the default.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>

#include "uart_api.h"

namespace {

constexpr int TRACE_LINE_MAX = 512;
constexpr int HEX_PER_LINE = 16;

// Library traces go to standard error so that they never mix with the payload lines that test
// stations read from standard output.
void default_sink(int level, const char *line) {
    if (level <= uart_api_print_level.load(std::memory_order_relaxed)) {
        std::fputs(line, stderr);
    }
}

std::atomic<uart_api_trace_fn> s_sink{default_sink};

void emit(int level, const char *line) {
    // The acquire load pairs with the release store in uart_api_set_trace.
    s_sink.load(std::memory_order_acquire)(level, line);
}

} // namespace

void uart_api_set_trace(uart_api_trace_fn sink) {
    s_sink.store(sink != nullptr ? sink : default_sink, std::memory_order_release);
}

namespace mcu_trace {

void printf_line(int level, const char *format, ...) {
    char line[TRACE_LINE_MAX];
    va_list args;
    va_start(args, format);
    // Lines longer than 511 characters are cut off.
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    emit(level, line);
}

} // namespace mcu_trace

void dump_print_hex(int level, const void *bytes, int count, const char *heading) {
    // The heading is printed even for null bytes; a negative count prints 0 and dumps nothing.
    mcu_trace::printf_line(level, "%s: %d bytes\n", heading != nullptr ? heading : "",
                           count > 0 ? count : 0);
    if (bytes == nullptr) {
        return;
    }
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (int offset = 0; offset < count; offset += HEX_PER_LINE) {
        // 5 characters for "%04x:", 48 for 16 " xx" groups, a newline and the terminator.
        char line[8 + 3 * HEX_PER_LINE + 2];
        int pos = std::snprintf(line, sizeof(line), "%04x:", offset);
        for (int i = offset; i < count && i < offset + HEX_PER_LINE; ++i) {
            pos +=
                std::snprintf(line + pos, sizeof(line) - static_cast<size_t>(pos), " %02x", p[i]);
        }
        std::snprintf(line + pos, sizeof(line) - static_cast<size_t>(pos), "\n");
        emit(level, line);
    }
}
