#include "common_api/ApiProgress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr double MS_PER_S = 1000.0;
constexpr double BYTES_PER_KIB = 1024.0;
// Erase to the end of the line: what a shorter redraw leaves of a longer one.
constexpr const char *CLEAR_TO_END = "\033[K";

struct Job {
    bool started = false;
    bool shown = false; // standard error is a terminal
    bool drawn = false; // a line is on it now
    char phase[16] = {};
    double phase_start_ms = 0.0;
    double last_draw_ms = 0.0;
};

std::mutex s_lock;
Job s_job;

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * MS_PER_S + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Columns of the terminal on standard error now (it may have been resized); 0 when unknown.
size_t terminal_columns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The longest of the texts, in order of preference, that fits in the columns without touching
// the last one (a terminal may wrap a line that fills it), the last one cut when none fits.
std::string fitting(const std::string (&choices)[3], size_t columns) {
    if (columns == 0) {
        return choices[0];
    }
    const size_t room = columns - 1;
    for (const std::string &text : choices) {
        if (text.size() <= room) {
            return text;
        }
    }
    return choices[2].substr(0, room);
}

void put(const char *text, size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, text, size);
        if (n <= 0) {
            return; // a lost progress line is no failure of the work
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

void progress_update(const char *phase, uint32_t done, uint32_t total) {
    if (phase == nullptr) {
        progress_end();
        return;
    }
    std::lock_guard<std::mutex> hold(s_lock);
    if (!s_job.started) {
        s_job = {};
        s_job.started = true;
        s_job.shown = isatty(STDERR_FILENO) == 1;
    }
    if (!s_job.shown) {
        return;
    }
    const double now = now_ms();
    const bool new_phase = std::strncmp(s_job.phase, phase, sizeof(s_job.phase) - 1) != 0;
    if (new_phase) {
        std::snprintf(s_job.phase, sizeof(s_job.phase), "%s", phase);
        s_job.phase_start_ms = now;
    } else if (done < total && now - s_job.last_draw_ms < PROGRESS_REDRAW_MS) {
        return;
    }
    s_job.last_draw_ms = now;

    // Whole, then without the rate, then only the bytes done: never wider than the terminal.
    char part[96];
    std::snprintf(part, sizeof(part), "%-7s %u/%u bytes", s_job.phase, done, total);
    const std::string bytes = part;
    std::string percent = bytes;
    if (total > 0) {
        std::snprintf(part, sizeof(part), " %3u%%", static_cast<unsigned>(100.0 * done / total));
        percent += part;
    }
    std::string whole = percent;
    const double seconds = (now - s_job.phase_start_ms) / MS_PER_S;
    if (done > 0 && seconds > 0.0) {
        const double rate = done / seconds;
        std::snprintf(part, sizeof(part), "  %.1f KiB/s  %.0f s left", rate / BYTES_PER_KIB,
                      done < total ? (total - done) / rate : 0.0);
        whole += part;
    }
    const std::string choices[3] = {whole, percent, bytes};
    const std::string line = "\r" + fitting(choices, terminal_columns()) + CLEAR_TO_END;
    put(line.data(), line.size());
    s_job.drawn = true;
}

void progress_end() {
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_job.drawn) {
        static constexpr char clear[] = "\r\033[K";
        put(clear, sizeof(clear) - 1);
    }
    s_job = {};
}
