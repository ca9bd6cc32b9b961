/*
 * Splits captured text into lines, and journal lines into events by dropping the time field in
 * front; JournalEvents builds on Lines.
 */
#include "support/text_lines.h"

#include <sstream>

namespace test_support {

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> JournalEvents(const std::string &journal) {
    std::vector<std::string> events;
    for (const std::string &line : Lines(journal)) {
        const size_t space = line.find(' ');
        // A line without a space is kept whole; otherwise everything after the first space is
        // kept, so "12 reset" becomes "reset".
        events.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return events;
}

} // namespace test_support
