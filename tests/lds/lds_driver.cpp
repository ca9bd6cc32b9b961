// Runs one LDS link operation as the tool would, so that its whole outcome can be watched
// inside the bench against the simulated sensor. Like the tool's start-up it ends a background
// run of itself before a motor command.
//
//   lds_driver init [--cooked]   init_lds (after spoiling the port's settings), then the state
//   lds_driver rw                test_lds_uart_self_rw, its duration on standard error
//   lds_driver pwm 0|1           test_lds_pwm
//   lds_driver thr SPEED         thr_lds_fn on a thread until SIGURG / SIGTERM
#include "fac_bit/ap/lds_case.h"

#include "common_api/ApiProcess.h"
#include "common_api/ApiPthread.h"
#include "uart_api.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<int> s_case_result{1};
int s_resets = 0;

void end_handler(int) {
    g_exit_process.store(1);
}

void count_reset() {
    ++s_resets;
}

// Settings a port may be left with by someone else: line editing, echo, mapping, slow.
bool spoil_port() {
    const int fd = open(LDS_UART_DEV, O_RDWR | O_NOCTTY);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        return false;
    }
    tio.c_iflag |= IXON | ICRNL | INLCR | ISTRIP;
    tio.c_oflag |= OPOST;
    tio.c_lflag |= ICANON | ECHO | ISIG | NOFLSH;
    tio.c_cflag |= PARENB | CSTOPB;
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= CS7;
    tio.c_cc[VMIN] = 5;
    tio.c_cc[VTIME] = 3;
    cfsetspeed(&tio, B9600);
    const bool ok = tcsetattr(fd, TCSANOW, &tio) == 0;
    close(fd);
    return ok;
}

void print_port(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        printf("port unreadable\n");
        return;
    }
    const auto on = [](tcflag_t flags, tcflag_t bit) { return (flags & bit) != 0 ? 1 : 0; };
    printf("baud=%d cs8=%d parenb=%d cstopb=%d cread=%d\n",
           cfgetispeed(&tio) == B115200 ? 115200 : -1, (tio.c_cflag & CSIZE) == CS8 ? 1 : 0,
           on(tio.c_cflag, PARENB), on(tio.c_cflag, CSTOPB), on(tio.c_cflag, CREAD));
    printf("ixon=%d icrnl=%d inlcr=%d istrip=%d opost=%d icanon=%d echo=%d isig=%d noflsh=%d\n",
           on(tio.c_iflag, IXON), on(tio.c_iflag, ICRNL), on(tio.c_iflag, INLCR),
           on(tio.c_iflag, ISTRIP), on(tio.c_oflag, OPOST), on(tio.c_lflag, ICANON),
           on(tio.c_lflag, ECHO), on(tio.c_lflag, ISIG), on(tio.c_lflag, NOFLSH));
    printf("vmin=%d vtime=%d\n", tio.c_cc[VMIN], tio.c_cc[VTIME]);
}

int run_init(bool cooked) {
    if (cooked && !spoil_port()) {
        fprintf(stderr, "cannot spoil %s\n", LDS_UART_DEV);
        return 2;
    }
    bind_lds_case(&s_case_result, count_reset);
    init_lds();
    printf("result=%d tabled=%d resets=%d\n", s_case_result.load(), get_lds_tabled.load(),
           s_resets);
    if (lds_dock_uart_fd.load() >= 0) {
        print_port(lds_dock_uart_fd.load());
    }
    const uint16_t version = g_uLdsInfo.lds_attributes.software_version;
    char uid[LDS_UID_TEXT_SIZE];
    lds_uid_text(&g_uLdsInfo, uid);
    printf("LdsVer=%d.%d\nLdsID=%s\n", lds_version_major(version), lds_version_minor(version), uid);
    printf("table");
    for (int i = 0; i < LDS_CALI_POINTS; ++i) {
        printf(" %u:%u", st_cali_table.distances[i], st_cali_table.strengths[i]);
    }
    printf("\n");
    free_lds_dock();
    printf("closed=%d\n", lds_dock_uart_fd.load() == -1 && lds_dock_pwm_fd.load() == -1);
    return 0;
}

int run_thr(int speed) {
    int rc = 0;
    std::thread spinner([&rc, speed] {
        int target = speed;
        rc = thr_lds_fn(&target);
    });
    spinner.join();
    printf("thr=%d\n", rc);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    uart_api_print_level.store(3);
    set_process_signal_handler(end_handler);
    for (int sig : {SIGINT, SIGTERM, SIGURG}) {
        signal(sig, end_handler);
    }
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "init") {
        return run_init(argc > 2 && std::strcmp(argv[2], "--cooked") == 0);
    }
    if (command == "rw") {
        const uint64_t start = GetCurTimeMs();
        test_lds_uart_self_rw();
        fprintf(stderr, "elapsed_ms=%llu\n",
                static_cast<unsigned long long>(GetCurTimeMs() - start));
        return 0;
    }
    if (command == "pwm" && argc == 3) {
        kill_bakground_processing();
        const int rc = test_lds_pwm(std::atoi(argv[2]));
        printf("rc=%d\n", rc);
        return 0;
    }
    if (command == "thr" && argc == 3) {
        return run_thr(std::atoi(argv[2]));
    }
    fprintf(stderr, "usage: %s init [--cooked] | rw | pwm 0|1 | thr SPEED\n", argv[0]);
    return 2;
}
