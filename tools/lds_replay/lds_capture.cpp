#include "lds_capture.h"

#include "common_api/ApiPthread.h"
#include "fac_bit/ap/case_lds_dock.h"
#include "fac_bit/ap/lds_case.h"
#include "uart_api.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int POLL_MS = 100;
// The standing sensor sends info frames for this long before the capture gives up on them.
constexpr int INFO_WAIT_MS = LDS_INFO_TIMEOUT_MS * LDS_INFO_ATTEMPTS;

// Closes a descriptor on every way out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool write_all(int fd, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One read of what the port has within POLL_MS: the byte count, 0 when nothing came, -1 on a
// failure.
ssize_t read_some(int fd, unsigned char *buf, size_t size) {
    pollfd waiter = {.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&waiter, 1, POLL_MS);
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    const ssize_t n = read(fd, buf, size);
    if (n < 0 && errno == EINTR) {
        return 0;
    }
    return n > 0 ? n : -1;
}

// True when the recording so far holds an info block the replay accepts: the replay's own
// check, on the file.
bool holds_info(const std::string &path) {
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    CALI_TABLE_st table = {};
    return fd.get() >= 0 && get_lds_table(fd.get(), &table) == 0;
}

void end_run(int) {
    g_exit_process.store(1);
}

int fail(const char *what, const char *detail) {
    fprintf(stderr, "lds_replay: %s%s%s\n", what, detail != nullptr ? ": " : "",
            detail != nullptr ? detail : "");
    return 1;
}

} // namespace

bool process_running(const char *name) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    bool running = false;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string path = std::string("/proc/") + entry->d_name + "/comm";
        FILE *f = fopen(path.c_str(), "re");
        if (f == nullptr) {
            continue;
        }
        char comm[64] = {};
        if (fgets(comm, sizeof(comm), f) != nullptr) {
            comm[strcspn(comm, "\n")] = '\0';
            running = strcmp(comm, name) == 0;
        }
        fclose(f);
        if (running) {
            break;
        }
    }
    closedir(proc);
    return running;
}

namespace {

int record(const std::string &path, int out_fd, int turns) {
    const Fd out(out_fd);
    const Fd port(open(LDS_UART_DEV, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (port.get() < 0) {
        return fail(LDS_UART_DEV, strerror(errno));
    }
    if (const char *failed = lds_setup_dock_line(port.get()); failed != nullptr) {
        return fail(failed, strerror(errno));
    }

    // The calibration comes first: the replay reads it off the standing sensor's frames, and a
    // motor left turning by a run that was killed keeps the sensor from sending them.
    if (lds_stop_motor() != 0) {
        return fail(LDS_MOTOR_DEV, strerror(errno));
    }
    tcflush(port.get(), TCIFLUSH);
    unsigned char buf[4096];
    bool calibrated = false;
    for (int waited = 0; !calibrated && waited < INFO_WAIT_MS && g_exit_process.load() == 0;) {
        const ssize_t n = read_some(port.get(), buf, LDS_INFO_READ_SIZE);
        if (n < 0) {
            return fail(LDS_UART_DEV, strerror(errno));
        }
        if (n == 0) {
            waited += POLL_MS;
            continue;
        }
        if (!write_all(out.get(), buf, static_cast<size_t>(n))) {
            return fail(path.c_str(), strerror(errno));
        }
        calibrated = holds_info(path);
    }
    if (!calibrated) {
        return fail("no good info block from the sensor", nullptr);
    }

    const Fd motor(open(LDS_MOTOR_DEV, O_RDWR | O_CLOEXEC));
    if (motor.get() < 0) {
        return fail(LDS_MOTOR_DEV, strerror(errno));
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return fail("pipe", strerror(errno));
    }
    const Fd packets_in(pipe_fds[0]);
    lds_start_dock_motor(motor.get());

    // Every byte goes to the file as it came; the packets are counted, and the speed fed back
    // to the driver as the dock test does, through the dock test's own framing.
    std::atomic<bool> recording{true};
    std::atomic<bool> broken{false};
    std::thread tee([&, packets_out = pipe_fds[1]] {
        unsigned char bytes[4096];
        while (recording.load()) {
            const ssize_t n = read_some(port.get(), bytes, sizeof(bytes));
            if (n < 0 || (n > 0 && (!write_all(out.get(), bytes, static_cast<size_t>(n)) ||
                                    !write_all(packets_out, bytes, static_cast<size_t>(n))))) {
                broken.store(true);
                break;
            }
        }
        close(packets_out);
    });

    lds_build_cover_mask();
    // The first turn-complete packet closes a turn cut by the start of the recording.
    int closed = -1;
    int rc = 0;
    LDS_Packet packet = {};
    uint64_t last_good_ms = GetCurTimeMs();
    while (closed < turns && g_exit_process.load() == 0) {
        const int got = lds_read_packet(packets_in.get(), &packet);
        if (got < 0) {
            rc = fail(broken.load() ? "the recording failed" : "the sensor stopped sending",
                      nullptr);
            break;
        }
        if (got == 1) {
            last_good_ms = GetCurTimeMs();
            lds_send_speed_feedback(motor.get(), lds_packet_rpm(&packet));
            closed += packet.raw.index == LDS_TURN_COMPLETE_INDEX ? 1 : 0;
        } else if (GetCurTimeMs() - last_good_ms > LDS_DOCK_WATCHDOG_MS) {
            // Bytes that the dock test cannot frame would replay as nothing.
            rc = fail("the sensor sends no packet the dock test can read", nullptr);
            break;
        }
    }
    recording.store(false);
    tee.join();
    lds_stop_started_motor(motor.get());
    if (rc == 0 && closed < turns) {
        rc = fail("interrupted", nullptr);
    }
    if (rc == 0) {
        fprintf(stderr, "lds_replay: %d turns in %s\n", turns, path.c_str());
    }
    return rc;
}

} // namespace

int lds_capture(const std::string &path, int turns) {
    if (process_running("mcu_probe")) {
        return fail("mcu_probe is running and holds the sensor; end it first", nullptr);
    }
    struct sigaction action = {};
    action.sa_handler = end_run;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return fail(path.c_str(), strerror(errno));
    }
    // A recording that failed would only mislead a replay of it later.
    const int rc = record(path, out, turns);
    if (rc != 0) {
        unlink(path.c_str());
    }
    return rc;
}
