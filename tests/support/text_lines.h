#pragma once
// Texts the tests read back (logs, journals, captured output) taken apart line by line.

#include <string>
#include <vector>

namespace test_support {

// The lines of text, without their ends.
std::vector<std::string> Lines(const std::string &text);

// The events of a simulator's journal ("<ms> <event>" lines) without their times.
std::vector<std::string> JournalEvents(const std::string &journal);

} // namespace test_support
