#pragma once
// What a factory command run in this process reported: its standard output and its command log.

#include "command_log_lines.h"
#include "common_api/ApiLog.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fac_test {

struct Outcome {
    int ret = 0;
    std::string out;              // standard output during the call
    std::vector<std::string> log; // command log lines, date-time stamp removed
};

// Runs fn with a fresh command log opened the way start-up opens it (date-time with
// milliseconds, then the text) and with standard output captured.
inline Outcome RunReported(const std::function<int()> &fn) {
    test_support::TempDir dir;
    const std::string log_path = dir.file("command.txt");
    const std::string out_path = dir.file("stdout.txt");
    LOG *log = CreateLogHandle();
    EXPECT_NE(log, nullptr);
    EXPECT_EQ(SetLogOutput(log, LOG_OUTPUT_FILE, log_path.c_str()), 0);
    EXPECT_EQ(SetLogStyles(log, LOG_STYLE_DATETIME_MS | LOG_STYLE_FORMAT, nullptr), 0);
    EXPECT_EQ(SetLogLevel(log, 1), 0);
    g_LogCommand.store(log);

    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    Outcome outcome;
    outcome.ret = fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    g_LogCommand.store(nullptr);
    DestroyLogHandle(log);
    outcome.out = test_support::ReadFile(out_path);
    outcome.log = StampedLines(test_support::ReadFile(log_path));
    return outcome;
}

} // namespace fac_test
