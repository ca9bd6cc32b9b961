#pragma once
// The lines of a command log as a test compares them: each line the tool writes begins with the
// log's date-time stamp "YYYYMMDD HH:MM:SS.mmm ".

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fac_test {

inline bool HasStamp(const std::string &line) {
    static const std::string shape = "dddddddd dd:dd:dd.ddd ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

constexpr size_t STAMP_LENGTH = 22;

// The log's text with the stamp removed where a line begins with one; stamps counts them.
inline std::string WithoutStamps(const std::string &text, int *stamps) {
    std::string out;
    *stamps = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (HasStamp(line)) {
            ++*stamps;
            line.erase(0, STAMP_LENGTH);
        }
        out += line;
        if (end == std::string::npos) {
            break;
        }
        out += '\n';
        at = end + 1;
    }
    return out;
}

// Lines of a command log; each must begin with the stamp, which is removed.
inline std::vector<std::string> StampedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(HasStamp(line)) << "no date-time stamp: " << line;
        lines.push_back(HasStamp(line) ? line.substr(STAMP_LENGTH) : line);
    }
    return lines;
}

// The stamped lines after the Command line of the command log at path among a run's collected
// files; a missing log is a failure.
inline std::vector<std::string> LinesAfterCommand(const std::map<std::string, std::string> &files,
                                                  const std::string &path) {
    auto it = files.find(path);
    if (it == files.end()) {
        ADD_FAILURE() << "no command log";
        return {};
    }
    std::vector<std::string> lines = StampedLines(it->second);
    if (!lines.empty()) {
        lines.erase(lines.begin());
    }
    return lines;
}

// The one line a message becomes in the tool's logs: its line ends at the end are one line
// feed, every other control character but a tab is escaped.
inline std::string Record(const std::string &message) {
    size_t end = message.size();
    while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r')) {
        --end;
    }
    std::string record;
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            record += "\\n";
        } else if (c == '\r') {
            record += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            record += hex;
        } else {
            record += static_cast<char>(c);
        }
    }
    return record + "\n";
}

// The command log lines that the Result line of this payload gives.
inline std::vector<std::string> ResultLines(const std::string &payload) {
    std::vector<std::string> lines;
    std::istringstream in("Result |\t" + payload);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace fac_test
