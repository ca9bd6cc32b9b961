#pragma once
// Captures what the programmer reports: the main log, the command log (Result lines) and
// standard output.

#include "common_api/ApiLog.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace swd_test {

struct Outcome {
    int rc = 0;
    std::string stdout_text;
    std::string main_log;
    std::string command_log;
};

// Opens both log handles on files of a scratch directory for the lifetime of the object.
class LogCapture {
  public:
    LogCapture() {
        main_ = Open(dir_.file("main.log"));
        command_ = Open(dir_.file("command.log"));
        g_LogMcuProbe.store(main_);
        g_LogCommand.store(command_);
    }
    ~LogCapture() { Close(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Closes the handles and returns what reached the two files.
    void Finish(Outcome *outcome) {
        Close();
        outcome->main_log = test_support::ReadFile(dir_.file("main.log"));
        outcome->command_log = test_support::ReadFile(dir_.file("command.log"));
    }

  private:
    static LOG *Open(const std::string &path) {
        LOG *log = CreateLogHandle();
        EXPECT_NE(log, nullptr);
        EXPECT_EQ(SetLogOutput(log, LOG_OUTPUT_FILE, path.c_str()), 0);
        EXPECT_EQ(SetLogStyles(log, LOG_STYLE_FORMAT, nullptr), 0);
        EXPECT_EQ(SetLogLevel(log, LOG_LVL_DEBUG), 0);
        return log;
    }
    void Close() {
        if (main_ == nullptr) {
            return;
        }
        g_LogMcuProbe.store(nullptr);
        g_LogCommand.store(nullptr);
        DestroyLogHandle(main_);
        DestroyLogHandle(command_);
        main_ = nullptr;
        command_ = nullptr;
    }

    test_support::TempDir dir_;
    LOG *main_ = nullptr;
    LOG *command_ = nullptr;
};

// Runs fn with both logs and standard output captured.
inline Outcome Capture(const std::function<int()> &fn) {
    Outcome outcome;
    LogCapture logs;
    testing::internal::CaptureStdout();
    outcome.rc = fn();
    outcome.stdout_text = testing::internal::GetCapturedStdout();
    logs.Finish(&outcome);
    return outcome;
}

inline bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace swd_test
