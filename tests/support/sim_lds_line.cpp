#include "support/sim_lds_line.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

bool SimLdsLine::Start(const std::string &dir, std::vector<std::string> args) {
    link_ = dir + "/tty";
    control_ = dir + "/ctl";
    std::vector<std::string> argv = {program_, "--link", link_, "--control", control_};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char *> raw;
        for (std::string &a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char c;
    while (seen.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) {
        seen += c;
    }
    close(out[0]);
    return seen.find("ready\n") != std::string::npos;
}

SimLdsLine::~SimLdsLine() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string SimLdsLine::Control(const std::string &line) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control_.c_str(), sizeof(addr.sun_path) - 1);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        const std::string request = line + "\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') {
                reply += c;
            }
        }
    }
    close(fd);
    return reply;
}

} // namespace test_support
