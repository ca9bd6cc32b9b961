/*
 * Gives tests a temporary directory removed with its contents on destruction, polling against a
 * deadline, running a function in a forked child, mount-namespace isolation and bind mounts, and
 * whole-file reads and writes, gzip output included through a pipe.
 */
#include "support/test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mcu_probe_test.XXXXXX");
    // mkdtemp replaces the X characters in place, so pattern becomes the created directory's path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Removal errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

bool WaitFor(const std::function<bool()> &done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        // done is checked at least once even with a zero timeout, then every 2 ms.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

int RunInChild(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        _exit(fn());
    }
    int status = 0;
    // Only EINTR retries; any other wait failure gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

bool EnterPrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Marking every mount private, recursively, keeps later bind mounts inside this namespace.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool BindOver(const std::string &src, const std::string &dst) {
    return mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadGzipFile(const std::string &path) {
    // The path is single-quoted and gzip's errors are discarded, so a file that fails to
    // decompress yields empty or partial text.
    std::string command = "gzip -dc '" + path + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        text.append(chunk, n);
    }
    pclose(pipe);
    return text;
}

} // namespace test_support
