// Which scan lines carry a signal and which signals pass.
#include "fac_bit/ap/wifi_case.h"

#include <gtest/gtest.h>

namespace {

// Cases cover tabs and newlines around the tag, the exact pass-window bounds, two tags on one line
// (the first counts), a tag without its space, the word without a colon, an empty line and a
// non-number.
TEST(WifiScanLine, SignalIsTheNumberAfterTheFirstTag) {
    struct Case {
        const char *line;
        bool parsed;
        float signal;
    };
    const Case cases[] = {
        {"\tsignal: -41.00 dBm\n", true, -41.0f},
        {"signal: -59.99 dBm", true, -59.99f},
        {"\tsignal: -60.00 dBm\n", true, -60.0f},
        {"signal: 0.00 dBm", true, 0.0f},
        {"signal: -70.00 dBm signal: -30.00 dBm", true, -70.0f},
        // The tag needs its space; a line without it is no signal line.
        {"signal:-41.00 dBm", false, 0.0f},
        {"\tSSID: signal\n", false, 0.0f},
        {"", false, 0.0f},
        {"signal: n/a", false, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Seeded with 123 so that a parse which leaves it unset cannot match; it is only compared
        // when parsing succeeds.
        float signal = 123.0f;
        ASSERT_EQ(wifi_parse_signal(c.line, &signal), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(signal, c.signal);
        }
    }
}

// -60 and 0 fail while -59.99 and -0.01 pass, so the window is open at both ends.
TEST(WifiScanLine, PassWindowExcludesBothBounds) {
    const std::pair<float, bool> cases[] = {
        {-59.99f, true},  {-41.0f, true}, {-0.01f, true}, {-60.0f, false},
        {-60.01f, false}, {0.0f, false},  {12.0f, false},
    };
    for (const auto &[signal, passes] : cases) {
        EXPECT_EQ(wifi_signal_passes(signal), passes) << signal;
    }
}

} // namespace
