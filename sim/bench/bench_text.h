#pragma once

#include <string>
#include <string_view>
#include <vector>

// Line records of tab-separated fields, shared by the bench library, its init program and the
// stub commands. A field may hold any byte: backslash, tab, line feed and carriage return are
// escaped, so one record is always one line.
namespace bench {

std::string EscapeField(std::string_view field);
std::string UnescapeField(std::string_view field);

// One record: the fields escaped and joined by tabs, ending in a line feed.
std::string FormatRecord(const std::vector<std::string> &fields);

// Splits one line (without its line feed) into unescaped fields.
std::vector<std::string> ParseRecord(std::string_view line);

// Every record of a text; an unterminated last line still counts.
std::vector<std::vector<std::string>> ParseRecords(std::string_view text);

} // namespace bench
