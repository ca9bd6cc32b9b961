#include "sim_mcu_client.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace sim_mcu {

namespace {

constexpr int READY_TIMEOUT_MS = 10000;
constexpr int STOP_TIMEOUT_MS = 10000;
constexpr int POLL_STEP_MS = 5;

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool read_ready(int fd) {
    std::string seen;
    for (int waited = 0; waited < READY_TIMEOUT_MS;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            waited += 100;
            continue;
        }
        char chunk[64];
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) {
            return false;
        }
        seen.append(chunk, static_cast<size_t>(got));
        if (seen.find("ready\n") != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

Client::~Client() {
    stop();
}

bool Client::start(const std::string &dir, const std::string &state_file) {
    link_ = dir + "/mcu.tty";
    socket_ = dir + "/mcu.sock";
    journal_ = dir + "/mcu.journal";
    const char *bin = std::getenv("SIM_MCU_BIN");
    std::string program = bin != nullptr && bin[0] != '\0' ? bin : SIM_MCU_PATH;

    std::vector<std::string> args = {program, "--link",    link_,   "--control",
                                     socket_, "--journal", journal_};
    if (!state_file.empty()) {
        args.push_back("--state");
        args.push_back(state_file);
    }
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. A test that dies (a failed assertion
        // aborts it) must not leave the simulated MCU running with its output pipes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent || dup2(out[1], STDOUT_FILENO) < 0) {
            _exit(127);
        }
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return false;
    }
    pid_ = pid;
    stdout_fd_ = out[0];
    if (!read_ready(stdout_fd_)) {
        stop();
        return false;
    }
    return true;
}

int Client::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    int waited = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (waited >= STOP_TIMEOUT_MS) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        sleep_ms(POLL_STEP_MS);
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
    return 128 + WTERMSIG(status);
}

std::string Client::control(const std::string &line) const {
    sockaddr_un addr{};
    if (socket_.size() >= sizeof(addr.sun_path)) {
        return {};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    std::string reply;
    std::string request = line + "\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') {
            reply += c;
        }
    }
    close(fd);
    return reply;
}

std::vector<JournalItem> Client::journal() const {
    std::vector<JournalItem> items;
    std::ifstream in(journal_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        JournalItem item{};
        std::string hex;
        if (!(fields >> item.ms >> item.id >> hex)) {
            continue;
        }
        if (hex != "-") {
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                item.payload.push_back(
                    static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<JournalItem> Client::journal(int id) const {
    std::vector<JournalItem> items;
    for (JournalItem &item : journal()) {
        if (item.id == id) {
            items.push_back(std::move(item));
        }
    }
    return items;
}

bool Client::wait_journal(const std::function<bool(const std::vector<JournalItem> &)> &pred,
                          int timeout_ms) const {
    for (int waited = 0;; waited += POLL_STEP_MS * 4) {
        if (pred(journal())) {
            return true;
        }
        if (waited >= timeout_ms) {
            return false;
        }
        sleep_ms(POLL_STEP_MS * 4);
    }
}

} // namespace sim_mcu
