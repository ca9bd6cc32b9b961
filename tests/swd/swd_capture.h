#pragma once
// Captures what the programmer reports: the main log, the command log (Result lines) and
// standard output.

#include "common_api/ApiLog.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A program for the simulated chips (at least 8 bytes): pseudo-random code behind a vector table
// whose initial stack pointer is the top of the 20 KiB SRAM and whose reset vector is an odd
// (Thumb) address inside the image.
inline std::vector<uint8_t> ProgramImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (auto &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    const uint32_t vectors[2] = {
        0x20005000u, (0x08000000u + static_cast<uint32_t>(std::min<size_t>(size, 0x200)) - 2) | 1u};
    for (size_t i = 0; i < 8 && i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(vectors[i / 4] >> (8 * (i % 4)));
    }
    return bytes;
}

} // namespace swd_test
