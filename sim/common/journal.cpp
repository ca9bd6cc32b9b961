/*
 * Appends timestamped event lines to a file for a test to read back. Write stamps each event with
 * the milliseconds since s_start, then takes the mutex and sends the whole line in one write, so
 * lines from different threads do not mix. Open must succeed first; until then Write returns
 * false.
 */
#include "journal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace sim_common {

namespace {

// Set during static initialisation, so every stamp counts from about the time the program loaded.
const auto s_start = std::chrono::steady_clock::now();

} // namespace

bool Journal::Open(const std::string &path) {
    // O_APPEND makes each write land at the file's current end, so an existing journal is added to
    // and never overwritten.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

bool Journal::Write(const std::string &event) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - s_start)
                             .count();
    const std::string line = std::to_string(ms) + " " + event + "\n";
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ < 0) {
        return false;
    }
    // One write per line, so a reader never sees half a line.
    const ssize_t written = write(fd_, line.data(), line.size());
    // Only a failed write is reported on stderr; a short write just makes the result false.
    if (written < 0) {
        std::fprintf(stderr, "%s: journal: %s\n", program_invocation_short_name,
                     std::strerror(errno));
    }
    return written == static_cast<ssize_t>(line.size());
}

Journal::~Journal() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

} // namespace sim_common
