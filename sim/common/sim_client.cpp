/*
 * Starts a simulator as a child process with its standard output on a pipe, waits up to 10 s for
 * "ready\n", and stops it with SIGTERM, then SIGKILL after another 10 s, reaping it for its
 * status. Start calls Stop first, so one SimProcess holds at most one child. ControlRequest is
 * separate: it opens a new Unix stream connection for each request, sends one line, and reads
 * until a newline, end of stream or the deadline.
 */
#include "sim_client.h"

#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace sim_common {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int READY_TIMEOUT_MS = 10000;
constexpr int STOP_TIMEOUT_MS = 10000;
constexpr int POLL_STEP_MS = 5;

void SleepMs(int ms) {
    // For example 5 ms gives {0, 5000000}.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Negative once the deadline has passed, which callers treat as a timeout.
int MsLeft(Clock::time_point until) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
}

// Output is gathered because "ready\n" can arrive split across reads or after other text. A single
// deadline covers the whole wait, not each poll. Timeout, end of stream or a read error give
// false.
bool ReadReady(int fd) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(READY_TIMEOUT_MS);
    std::string seen;
    while (true) {
        const int left = MsLeft(until);
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            return false;
        }
        char chunk[64];
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) {
            return false;
        }
        seen.append(chunk, static_cast<size_t>(got));
        if (seen.find("ready\n") != std::string::npos) {
            return true;
        }
    }
}

} // namespace

SimProcess::~SimProcess() {
    Stop();
}

bool SimProcess::Start(std::vector<std::string> argv) {
    Stop();
    // raw points into the strings of argv, the by-value parameter, so the pointers stay valid up
    // to execve in the child.
    std::vector<char *> raw;
    for (std::string &arg : argv) {
        raw.push_back(arg.data());
    }
    raw.push_back(nullptr);

    int out[2];
    // An empty argv would leave raw[0] null for execve.
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    // Taken before fork so the child can tell that the parent died before prctl took effect:
    // getppid then differs and the child exits.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. A test that dies (a failed assertion
        // aborts it) must not leave the simulator running with its output pipes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The dup2 copy does not carry O_CLOEXEC, so it survives exec as standard output while
        // both pipe ends close.
        if (getppid() != parent || dup2(out[1], STDOUT_FILENO) < 0) {
            _exit(127);
        }
        execve(raw[0], raw.data(), environ);
        _exit(127);
    }
    // The parent drops the write end so that a child exiting early (127 after a failed exec) shows
    // as end of stream, and ReadReady fails at once instead of waiting out the deadline.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return false;
    }
    pid_ = pid;
    stdout_fd_ = out[0];
    if (!ReadReady(stdout_fd_)) {
        Stop();
        return false;
    }
    return true;
}

int SimProcess::Stop() {
    if (pid_ <= 0) {
        return -1;
    }
    // Checks every 5 ms; once 10000 ms have been counted, SIGKILL follows and a blocking wait
    // reaps the child.
    kill(pid_, SIGTERM);
    int status = 0;
    int waited = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (waited >= STOP_TIMEOUT_MS) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        SleepMs(POLL_STEP_MS);
        waited += POLL_STEP_MS;
    }
    pid_ = -1;
    if (stdout_fd_ >= 0) {
        close(stdout_fd_);
        stdout_fd_ = -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // For example, a child killed by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

std::optional<std::string> ControlRequest(const std::string &socket_path, const std::string &line,
                                          int timeout_ms) {
    sockaddr_un addr{};
    // The path needs room for its terminating NUL; addr was zeroed, so the copy stays terminated.
    if (socket_path.size() >= sizeof(addr.sun_path)) {
        return std::nullopt;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::string request = line + "\n";
    // MSG_NOSIGNAL makes a peer that has already closed give an error instead of a SIGPIPE to the
    // test process.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string answer;
    while (ok && answer.find('\n') == std::string::npos) {
        const int left = MsLeft(until);
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            ok = false;
            break;
        }
        char chunk[1024];
        const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        // End of stream or an error leaves ok true, so whatever came (possibly nothing) is
        // returned.
        if (got <= 0) {
            break;
        }
        answer.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    if (!ok) {
        return std::nullopt;
    }
    // With no newline, find gives npos and the whole answer is returned.
    return answer.substr(0, answer.find('\n'));
}

} // namespace sim_common
