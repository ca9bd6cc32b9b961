// The progress line of an MCU upgrade and of SWD programming: drawn in place on standard error
// when that is a terminal, and cleared before anything else is written there; nothing at all
// when the output goes into pipes.

#include "bench.h"
#include "e2e_support.h"
#include "fw_image_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Probe;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *FW_FILE = "/mnt/data/fw.bin";
constexpr const char *CLEAR = "\033[K";

struct Case {
    const char *name;
    std::vector<std::string> args;
    bool swd; // the tool with the simulated SWD target, else the simulated MCU's loader
    std::vector<std::string> phases;
    const char *bytes; // what is programmed: the image, or (SWD) the whole file
};

const Case kCases[] = {
    {"upgrade", {"-u", FW_FILE}, false, {"program", "verify"}, "16384"},
    {"SWD programming", {"-X", FW_FILE}, true, {"erase", "program", "verify"}, "16384"},
};

bench::RunSetup LongRun(const Case &c, bench::Console console) {
    bench::RunSetup setup = Probe(c.args, !c.swd);
    setup.console = console;
    setup.files[FW_FILE] =
        bench::File(c.swd ? e2e::MakeProgramImage(16384) : e2e::MakeFirmwareImage(3, 0, 13, 16384));
    if (c.swd) {
        setup.path = {SWD_SIM_TOOL_DIR};
        setup.env["MP_SWD_SIM_CHIP"] = "stm32";
    }
    return setup;
}

// What the terminal showed with every progress drawing ("\r" up to the clear to the line's
// end) taken out and its line ends made plain again.
std::string WithoutProgress(std::string shown) {
    for (size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n", at)) {
        shown.erase(at, 1);
    }
    for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at)) {
        const size_t end = shown.find(CLEAR, at);
        if (end == std::string::npos) {
            break;
        }
        shown.erase(at, end + std::strlen(CLEAR) - at);
    }
    return shown;
}

// The lines of text sorted, each number in them made 0 (time stamps, process ids): standard
// output and error interleave differently on one terminal than in two pipes.
std::vector<std::string> SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string masked;
        for (const char ch : line) {
            const bool digit = ch >= '0' && ch <= '9';
            if (!digit || masked.empty() || masked.back() != '0') {
                masked += digit ? '0' : ch;
            }
        }
        lines.push_back(masked);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Progress, OnATerminalEachPhaseIsDrawnInPlaceAndClearedAtTheEnd) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        bench::Result piped = bench::Run(LongRun(c, bench::Console::Pipes));
        ASSERT_TRUE(piped.Exited(0)) << piped.error << piped.err;
        bench::Result shown = bench::Run(LongRun(c, bench::Console::Terminal));
        ASSERT_TRUE(shown.Exited(0)) << shown.error << shown.out;

        // Phases in order, each drawn from the start of the line; the whole image at the end of
        // programming, with a rate and the time left.
        size_t from = 0;
        for (const std::string &phase : c.phases) {
            const size_t at = shown.out.find("\r" + phase + " ", from);
            ASSERT_NE(at, std::string::npos) << phase << "\n" << shown.out;
            from = at;
        }
        EXPECT_THAT(shown.out,
                    ::testing::ContainsRegex(std::string("program ") + c.bytes + "/" + c.bytes +
                                             " bytes 100%  [0-9.]+ KiB/s  0 s left"));
        // Nothing is written onto a drawn line: after a drawing comes the next one or the clear.
        for (size_t at = shown.out.find(CLEAR); at != std::string::npos;
             at = shown.out.find(CLEAR, at + 1)) {
            if (shown.out[at - 1] != '\r') {
                EXPECT_EQ(shown.out.compare(at + std::strlen(CLEAR), 1, "\r"), 0)
                    << shown.out.substr(at);
            }
        }
        // The last drawing is cleared, and everything else is what the pipes got.
        EXPECT_NE(shown.out.find(std::string("\r") + CLEAR, from), std::string::npos) << shown.out;
        EXPECT_EQ(SortedLines(WithoutProgress(shown.out)), SortedLines(piped.out + piped.err));
    }
}

// On a narrow terminal the line drops its rate, then its share, then is cut: it never reaches the
// last column, so it never wraps and leaves no line behind.
TEST(Progress, TheLineNeverReachesTheTerminalsLastColumn) {
    const Case &c = kCases[0];
    for (unsigned short columns : {20, 30, 52}) {
        SCOPED_TRACE(columns);
        bench::RunSetup setup = LongRun(c, bench::Console::Terminal);
        setup.columns = columns;
        bench::Result shown = bench::Run(setup);
        ASSERT_TRUE(shown.Exited(0)) << shown.error << shown.out;
        size_t drawings = 0;
        for (size_t at = shown.out.find('\r'); at != std::string::npos;
             at = shown.out.find('\r', at + 1)) {
            const size_t end = shown.out.find(CLEAR, at);
            if (end == std::string::npos || shown.out.compare(at, 2, "\r\n") == 0) {
                continue;
            }
            ++drawings;
            EXPECT_LT(end - at - 1, columns) << shown.out.substr(at, end - at);
        }
        EXPECT_GT(drawings, 1u);
    }
}

TEST(Progress, IntoPipesNothingIsAdded) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        bench::Result r = bench::Run(LongRun(c, bench::Console::Pipes));
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        for (const std::string *stream : {&r.out, &r.err}) {
            EXPECT_THAT(*stream, Not(HasSubstr("\r")));
            EXPECT_THAT(*stream, Not(HasSubstr(CLEAR)));
        }
        if (c.swd) {
            EXPECT_EQ(r.out, "ok;\n");
        }
    }
}

} // namespace
