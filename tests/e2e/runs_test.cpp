// A test station runs the tool once per command, one run right after the other, against the
// same MCU. Two commands alternate and the MCU numbers its answers to each ("A1;", "A2;" ...
// "B1;" ...): every run must print its own command's next answer, never the one before it.

#include "bench.h"
#include "e2e_support.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::Lines;

constexpr const char *ANSWERS = "answer AT+CNTA% A{n};\\n\n"
                                "answer AT+CNTB% B{n};\\n\n";
// Runs in CI; the long measurement sets MP_BACK_TO_BACK_RUNS.
constexpr int DEFAULT_RUNS = 50;

int RunsWanted() {
    const char *text = std::getenv("MP_BACK_TO_BACK_RUNS");
    const int runs = text != nullptr ? std::atoi(text) : 0;
    return runs > 0 ? runs : DEFAULT_RUNS;
}

// Run i (from 0) asks A when i is even, B when odd.
std::string Command(int i) {
    return i % 2 == 0 ? "AT+CNTA%" : "AT+CNTB%";
}

std::string Expected(int i) {
    return std::string(i % 2 == 0 ? "A" : "B") + std::to_string(i / 2 + 1) + ";";
}

bench::RunSetup Station(const std::string &script, std::chrono::milliseconds timeout) {
    bench::RunSetup setup = e2e::Probe({});
    setup.argv = {"sh", "-c", script};
    setup.mcu_state = ANSWERS;
    setup.timeout = timeout;
    return setup;
}

TEST(RunsBackToBack, EveryRunPrintsItsOwnAnswer) {
    const int runs = RunsWanted();
    std::ostringstream script;
    script << "i=0; while [ $i -lt " << runs << " ]; do "
           << "if [ $((i % 2)) -eq 0 ]; then c='" << Command(0) << "'; else c='" << Command(1)
           << "'; fi; mcu_probe -t \"$c\" || echo \"status $?\"; i=$((i + 1)); done";
    const auto start = std::chrono::steady_clock::now();
    bench::Result r = bench::Run(Station(script.str(), std::chrono::seconds(60 + runs)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    int wrong = 0;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        const std::string got = i < static_cast<int>(lines.size()) ? lines[i] : "(none)";
        if (got.rfind("fail,", 0) == 0) {
            ++failed;
        } else if (got != Expected(i)) {
            ++wrong;
            ADD_FAILURE() << "run " << i << " (" << Command(i) << ") printed " << got
                          << " instead of " << Expected(i);
        }
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(runs)) << r.out;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
    std::printf("back-to-back: %d runs, %d wrong answers, %d failed, %.1f s\n", runs, wrong, failed,
                std::chrono::duration<double>(took).count());
}

TEST(RunsBackToBack, AnMcuResetBetweenTwoRunsCostsNothing) {
    // Resets at once and after 300 ms of rebooting, each between two runs.
    for (const char *reset : {"reset", "reset 300"}) {
        SCOPED_TRACE(reset);
        bench::Live live(Station("for c in " + Command(0) + " " + Command(1) +
                                     "; do mcu_probe -t \"$c\"; done; read go; "
                                     "for c in " +
                                     Command(2) + " " + Command(3) +
                                     "; do mcu_probe -t \"$c\"; done",
                                 60s));
        ASSERT_TRUE(live.error().empty()) << live.error();
        ASSERT_TRUE(live.WaitFor(Expected(1), 30s)) << live.Output();
        ASSERT_EQ(live.McuControl(reset), "ok");
        live.Write("go\n");
        bench::Result r = live.Wait();
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(Lines(r.out),
                  (std::vector<std::string>{Expected(0), Expected(1), Expected(2), Expected(3)}));
    }
}

} // namespace
