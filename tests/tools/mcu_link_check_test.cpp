// mcu_link_check against the simulated MCU: every rule passes against the MCU as it should be,
// and with the MCU told to break one rule, that rule fails with its frames while the others
// pass (a rule that rests on the broken one may say why it cannot be judged).
#include "sim_mcu_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct CheckRun {
    int status = -1;
    std::string out;
};

CheckRun check(const std::string &port) {
    CheckRun run;
    const std::string cmd = std::string(MCU_LINK_CHECK_PATH) + " --port '" + port + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return run;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        run.out.append(buf, n);
    }
    const int st = pclose(p);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
}

// Rule names with their verdict word ("fail", "skip"), from the result lines.
std::set<std::string> rules_with(const std::string &out, const std::string &verdict) {
    std::set<std::string> names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && line[0] != ' ' &&
            line.compare(space + 1, verdict.size(), verdict) == 0) {
            names.insert(line.substr(0, space));
        }
    }
    return names;
}

// The indented frame lines that follow rule's result line.
std::string frames_of(const std::string &out, const std::string &rule) {
    const std::string lines = "\n" + out;
    const size_t at = lines.find("\n" + rule + " fail");
    if (at == std::string::npos) {
        return {};
    }
    std::istringstream in(lines.substr(at + 1));
    std::string line;
    std::string frames;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("  ", 0) == 0) {
        frames += line + "\n";
    }
    return frames;
}

struct BreakCase {
    const char *rule;                 // the rule the simulated MCU breaks, "" for none
    std::set<std::string> failing;    // the rules that must fail
    std::set<std::string> not_judged; // further rules skipped because of the fault
};

// Rules that need a reset, a slow test or an upgrade: never exercised by a plain run.
const std::set<std::string> ALWAYS_SKIPPED = {
    "LATE-TEXT", "ASK-REPEAT",  "BOOT-ANNOUNCE", "BOOT-MODE",  "BOOT-TIME",
    "APP-ENTER", "LOADER-LINK", "LOADER-GET",    "LOADER-OPS", "LOADER-INSTALL"};

const BreakCase CASES[] = {
    {"", {}, {}},
    {"FRAME", {"FRAME"}, {}},
    {"ANSWER-BOUND", {"ANSWER-BOUND"}, {}},
    {"SESSION-SHOW", {"SESSION-SHOW"}, {"SESSION-TAKE"}},
    {"REPLAY-SAME", {"REPLAY-SAME"}, {}},
    {"REPLAY-ONLY-EQUAL", {"REPLAY-ONLY-EQUAL"}, {}},
    {"TAG-ECHO", {"TAG-ECHO"}, {}},
    // The earlier link has no sessions, tags or replay: everything built on them fails too.
    {"REVISION",
     {"REVISION", "ANSWER-ONE", "SESSION-SHOW", "REPLAY-KEEP", "REPLAY-SAME", "TAG-ECHO"},
     {"SESSION-TAKE"}},
};

// One run at a time: each holds the mark that keeps other runs off the MCU.
TEST(McuLinkCheck, EachBrokenRuleFailsWithItsFramesAndNoOther) {
    constexpr size_t N = sizeof(CASES) / sizeof(CASES[0]);
    test_support::TempDir dirs[N];
    sim_mcu::Client sims[N];
    CheckRun runs[N];
    for (size_t i = 0; i < N; ++i) {
        ASSERT_TRUE(sims[i].start(dirs[i].path()));
        if (CASES[i].rule[0] != '\0') {
            ASSERT_EQ(sims[i].control(std::string("break ") + CASES[i].rule), "ok");
        }
    }
    for (size_t i = 0; i < N; ++i) {
        runs[i] = check(sims[i].link());
    }
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(sims[i].stop(), 0);
        const BreakCase &c = CASES[i];
        const CheckRun &run = runs[i];
        SCOPED_TRACE(std::string("broken: ") + c.rule + "\n" + run.out);
        EXPECT_EQ(run.status, c.failing.empty() ? 0 : 1);
        EXPECT_EQ(rules_with(run.out, "fail"), c.failing);
        std::set<std::string> skipped = ALWAYS_SKIPPED;
        skipped.insert(c.not_judged.begin(), c.not_judged.end());
        EXPECT_EQ(rules_with(run.out, "skip:"), skipped);
        EXPECT_EQ(rules_with(run.out, "pass").size() + skipped.size() + c.failing.size(), 32u);
        for (const std::string &rule : c.failing) {
            EXPECT_NE(frames_of(run.out, rule).find("7E D0 02"), std::string::npos) << rule;
        }
    }
}

TEST(McuLinkCheckUsage, BadArgumentsAndUnknownRulesAreUsageErrors) {
    for (const char *args : {"--rule NO-SUCH-RULE", "--port", "--bogus x"}) {
        const std::string cmd = std::string(MCU_LINK_CHECK_PATH) + " " + args + " >/dev/null 2>&1";
        const int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << args;
    }
}

} // namespace
