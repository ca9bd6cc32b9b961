/*
 * Encodes lists of strings as one text line each and decodes them again. FormatRecord escapes each
 * field with EscapeField and joins the fields with tabs. ParseRecords splits a text at line feeds,
 * ParseRecord splits each line at tabs, and every piece goes through UnescapeField. A record with
 * at least one field therefore reads back equal to the one written.
 */
#include "bench_text.h"

namespace bench {

std::string EscapeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string UnescapeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c != '\\' || i + 1 == field.size()) {
            out += c;
            continue;
        }
        char next = field[++i];
        switch (next) {
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            out += next;
        }
    }
    return out;
}

std::string FormatRecord(const std::vector<std::string> &fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) {
            line += '\t';
        }
        line += EscapeField(fields[i]);
    }
    line += '\n';
    return line;
}

std::vector<std::string> ParseRecord(std::string_view line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        // At the last field tab is npos, and substr with that length takes the rest of the line.
        // An empty line yields one empty field, and "a" followed by a tab yields "a" and an empty
        // field.
        size_t tab = line.find('\t', start);
        fields.push_back(UnescapeField(line.substr(start, tab - start)));
        if (tab == std::string_view::npos) {
            break;
        }
        start = tab + 1;
    }
    return fields;
}

std::vector<std::vector<std::string>> ParseRecords(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    size_t start = 0;
    // A final line feed ends the loop without adding an empty record, but an empty line inside the
    // text gives a record of one empty field.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        records.push_back(ParseRecord(text.substr(start, end - start)));
        start = end + 1;
    }
    return records;
}

} // namespace bench
