/*
 * Runs a function in a forked child whose standard streams and controlling terminal are the slave
 * side of a new pseudo-terminal, while the parent writes keys to and reads output from the master.
 * ReadSome appends whatever arrives to output_, which WaitFor searches and Wait drains before it
 * reaps the child. The destructor kills and reaps any child that Wait did not reap. If openpty
 * fails, master_ is -1 and pid_ stays -1, so started() is false.
 */
#include "support/pty_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A child killed by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

[[noreturn]] void RunChild(int master, int slave, const std::function<int()> &child_main) {
    close(master);
    // A session of its own with the slave as controlling terminal makes the child the
    // terminal's foreground process group, as a shell would.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
        // Exits with 125 before child_main runs.
        _exit(125);
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (dup2(slave, fd) < 0) {
            _exit(125);
        }
    }
    // If the slave is already one of descriptors 0 to 2, it stays open as that stream.
    if (slave > STDERR_FILENO) {
        close(slave);
    }
    // A runner without job control may have left these ignored; a person's shell would not.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    // _exit runs no exit handlers in the forked copy.
    _exit(child_main());
}

} // namespace

PtySession::PtySession(const std::function<int()> &child_main) {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
        master_ = -1;
        return;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Nothing buffered in the parent may reach the terminal from the child as well.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        RunChild(master_, slave, child_main);
    }
    // With the parent's copy closed, reads on the master fail once the child's copies close, which
    // is how ReadSome notices the child has gone.
    close(slave);
}

PtySession::~PtySession() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (master_ >= 0) {
        close(master_);
    }
}

bool PtySession::Type(const std::string &keys) {
    size_t done = 0;
    while (done < keys.size()) {
        // EINTR retries, partial writes continue from where they stopped, and a zero or failed
        // write gives false.
        ssize_t n = write(master_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int PtySession::ReadSome(int timeout_ms) {
    pollfd pfd = {.fd = master_, .events = POLLIN, .revents = 0};
    int ready = poll(&pfd, 1, timeout_ms);
    // Timeout or poll error count as nothing read.
    if (ready <= 0) {
        return 0;
    }
    char buf[512];
    ssize_t n = read(master_, buf, sizeof(buf));
    if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    // EIO: every slave descriptor is closed, the child has gone.
    return n < 0 && errno == EINTR ? 0 : -1;
}

bool PtySession::WaitFor(const std::string &text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output_.find(text) == std::string::npos) {
        int left = RemainingMs(deadline);
        // A left of 0 means the deadline passed, and a negative ReadSome means the child is gone
        // and the text can no longer arrive.
        if (left == 0 || ReadSome(left) < 0) {
            return false;
        }
    }
    return true;
}

int PtySession::Wait(int timeout_ms) {
    if (reaped_ || pid_ <= 0) {
        return status_;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool open = true;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Drains output still buffered before reporting the status.
            while (open && ReadSome(0) > 0) {
            }
            reaped_ = true;
            status_ = DecodeStatus(status);
            return status_;
        }
        int left = RemainingMs(deadline);
        if (left == 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            status_ = -1;
            return status_;
        }
        if (open) {
            // Reads in slices of at most 20 ms so waitpid is checked often; once the master
            // reports closed, it sleeps 10 ms between checks instead.
            open = ReadSome(std::min(left, 20)) >= 0;
        } else {
            usleep(10000);
        }
    }
}

} // namespace test_support
