#pragma once
// Helpers of the mode controller's tests: the main log in a file, and requests made on a thread
// of their own so that a requester left waiting fails a test instead of hanging it.

#include "common_api/ApiLog.h"
#include "support/test_support.h"
#include "thread/ThreadSysMode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace sysmode_test {

// Asynchronous events get this long; they normally take milliseconds.
constexpr auto EVENT_TIMEOUT = std::chrono::seconds(20);

inline bool WaitUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + EVENT_TIMEOUT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

// The main log in a file, every level, each line tagged with its level ("<E>: ").
class FileLog {
  public:
    explicit FileLog(const std::string &path) : path_(path), log_(CreateLogHandle()) {
        EXPECT_NE(log_, nullptr);
        SetLogOutput(log_, LOG_OUTPUT_FILE, path.c_str());
        SetLogStyles(log_, LOG_STYLE_LEVEL | LOG_STYLE_FORMAT, nullptr);
        SetLogLevel(log_, LOG_LVL_DEBUG);
        g_LogMcuProbe.store(log_);
    }
    ~FileLog() {
        g_LogMcuProbe.store(nullptr);
        DestroyLogHandle(log_);
    }
    FileLog(const FileLog &) = delete;
    FileLog &operator=(const FileLog &) = delete;

    std::string Text() const { return test_support::ReadFile(path_); }
    bool Has(const std::string &text) const { return Text().find(text) != std::string::npos; }
    bool WaitFor(const std::string &text) const {
        return WaitUntil([&] { return Has(text); });
    }

  private:
    std::string path_;
    LOG *log_;
};

class Request {
  public:
    Request(SysMode_e mode, SysModeReason_e reason, int need_result)
        : thread_([=, this] {
              result_.store(set_sysmode(mode, reason, need_result));
              done_.store(true);
          }) {}
    ~Request() {
        if (thread_.joinable()) {
            thread_.detach(); // never answered; the end hook's queue removal releases it
        }
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    bool Done() const { return done_.load(); }
    // The requester's result, or none when it was still waiting after EVENT_TIMEOUT.
    std::optional<int> Result() {
        if (!WaitUntil([this] { return done_.load(); })) {
            return std::nullopt;
        }
        thread_.join();
        return result_.load();
    }

  private:
    std::atomic<int> result_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline std::optional<int> SetSysMode(SysMode_e mode, SysModeReason_e reason, int need_result) {
    Request request(mode, reason, need_result);
    return request.Result();
}

} // namespace sysmode_test
