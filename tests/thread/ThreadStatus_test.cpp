// The status console: each key replaces the report reader's selection and asks the MCU once.
#include "thread/ThreadStatus.h"

#include <gtest/gtest.h>

#include "thread/ThreadRead.h"
#include "thread/console_fixture.h"

namespace {

const char *const STATUS_HELP_TITLE = "support key contrl to get mcu status:";

// Counts the places where part occurs in text. Each search restarts one character after the last
// match, so overlapping matches count as well: "aaa" holds "aa" twice.
size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

class StatusConsoleTest : public console_test::ConsoleTest {
  protected:
    // Starts the status console with the report reader at Crit print level. It returns only once
    // three things are true: the help is shown, the terminal is in raw mode, and one device-switch
    // request has reached the simulator. So each test begins from a settled console. linked is
    // passed to the run unchanged and is empty by default.
    void Start(const std::function<void()> &linked = {}) {
        console_test::ConsoleRun run;
        run.console = &stPidItem_Status;
        run.reader = &stPidItem_Read;
        run.linked = linked;
        run.print_level = LOG_LVL_CRIT;
        StartConsole(run);
        ASSERT_TRUE(term().WaitFor(STATUS_HELP_TITLE)) << term().output();
        ASSERT_TRUE(WaitRawMode());
        ASSERT_TRUE(WaitItems(CMD_SET_DEV_SWITCH_ID, 1));
    }

    // Output from here on.
    std::string Since(size_t mark) { return term().output().substr(mark); }

    // Makes the MCU send a log line, which the reader prints at Crit whatever the selection,
    // and waits for it: every report sent before it has been handled then.
    void Barrier() {
        // Each call uses a fresh number, so an earlier barrier's line can never satisfy a later
        // wait. That is also why searching from the start of output is enough.
        std::string mark = "barrier" + std::to_string(++barriers_);
        ASSERT_EQ(sim_.control("log 247 133 " + mark + "\\n"), "ok");
        ASSERT_TRUE(WaitSince(0, "<mcu>:" + mark)) << term().output();
    }

    void Quit() {
        ASSERT_TRUE(term().Type("q"));
        EXPECT_EQ(WaitEnd(), 0) << term().output();
    }

    // Numbers the barrier lines; the first call writes "barrier1".
    int barriers_ = 0;
};

TEST_F(StatusConsoleTest, KeySelectsItsReportsOnlyAndAsksOnce) {
    Start();
    ASSERT_TRUE(term().Type("d"));
    ASSERT_TRUE(term().WaitFor("dock = 0x0")) << term().output();
    // Output up to this mark holds the dock line printed for "d". Only what follows the bumper key
    // is checked for dock lines.
    size_t mark = term().output().size();
    ASSERT_TRUE(term().Type("b"));
    ASSERT_TRUE(term().WaitFor("bumper l_cur=0  r_cur=0")) << term().output();
    // A dock change and a bumper hit: only the bumper is printed now.
    ASSERT_EQ(sim_.control("dock 1"), "ok");
    ASSERT_EQ(sim_.control("sensor bumper_l 1"), "ok");
    ASSERT_TRUE(term().WaitFor("bumper l_cur=1  r_cur=0")) << term().output();
    Barrier();
    // After the barrier, no dock report may appear past the mark, although the dock changed after
    // "b" was typed.
    EXPECT_EQ(Since(mark).find("dock = 0x"), std::string::npos) << Since(mark);
    // The dock change and the bumper hit raised reports, not new requests, so each key's item was
    // asked exactly once.
    EXPECT_EQ(sim_.journal(CMD_GET_STATUS_BUMPER_ID).size(), 1u);
    EXPECT_EQ(sim_.journal(CMD_GET_STATUS_DOCK_ID).size(), 1u);
    Quit();
}

TEST_F(StatusConsoleTest, HelpAndUnknownKeysClearTheSelection) {
    Start();
    for (const char *key : {"h", "Z", "y"}) {
        ASSERT_TRUE(term().Type("b"));
        // Waits for a bumper line printed from here on, so the bumper is selected before each key
        // is tried.
        ASSERT_TRUE(WaitSince(term().output().size(), "bumper l_cur=")) << key;
        size_t helps = Count(term().output(), STATUS_HELP_TITLE);
        size_t mark = term().output().size();
        ASSERT_TRUE(term().Type(key));
        ASSERT_TRUE(WaitSince(mark, "Z        set cur ap time to mcu RTC")) << key;
        // Each key must print the whole help once more, as counted by its title line.
        EXPECT_EQ(Count(term().output(), STATUS_HELP_TITLE), helps + 1) << key;
        // Pressing and releasing the right bumper makes the MCU report. Because the key cleared
        // the selection, none of those reports may be printed.
        ASSERT_EQ(sim_.control("sensor bumper_r 1"), "ok");
        ASSERT_EQ(sim_.control("sensor bumper_r 0"), "ok");
        Barrier();
        EXPECT_EQ(Since(mark).find("bumper l_cur"), std::string::npos) << key << Since(mark);
    }
    Quit();
    // The help raised the console level only while it printed.
    EXPECT_EQ(term().output().find("thr_status_fn exit"), std::string::npos);
}

TEST_F(StatusConsoleTest, SpaceRepeatsOnlyKeysThatMayRepeat) {
    Start();
    struct Case {
        const char *keys;
        int id;
        // Totals count from the console's start, so a case also sees requests left by earlier
        // cases' keys.
        size_t requests; // in total after the keys
    };
    const Case cases[] = {
        {"b ", CMD_GET_STATUS_BUMPER_ID, 2},
        {"n ", CMD_GET_SN_ID, 1}, // acts once
        {"n", CMD_GET_PN_ID, 2},
        {"p  ", CMD_GET_BAT_INFO_ID, 3},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(term().Type(c.keys));
        ASSERT_TRUE(WaitItems(c.id, c.requests)) << c.keys;
        // The next key's request shows that this one's repeats are over.
        ASSERT_TRUE(term().Type("e"));
        // &c - cases + 1 is the case's position counting from one. After the third case, three
        // drop requests are expected, one for each "e" typed so far.
        ASSERT_TRUE(WaitItems(CMD_GET_STATUS_DROP_ID, static_cast<size_t>(&c - cases + 1)));
        // Checked again after the drop request arrives, so a repeat that came late would still
        // raise the count.
        EXPECT_EQ(sim_.journal(c.id).size(), c.requests) << c.keys;
    }
    Quit();
}

TEST_F(StatusConsoleTest, VersionKeyPrintsThreeLinesAndResultLines) {
    test_support::TempDir logs;
    std::string command_log = logs.file("command.txt");
    // Fills the firmware info and the MCU mode. It then points the command log at a file in a
    // temporary directory at level 1, so the version key's result lines can be read back.
    Start([command_log] {
        FwInfo_st fw{};
        check_version(&fw);
        g_stFwInfo.store(fw);
        g_eSysMode_MCU.store(static_cast<SysMode_e>(check_mcu_mode()));
        LOG *log = CreateLogHandle();
        SetLogOutput(log, LOG_OUTPUT_FILE, command_log.c_str());
        SetLogStyles(log, LOG_STYLE_FORMAT | LOG_STYLE_DATETIME_MS, nullptr);
        SetLogLevel(log, 1);
        g_LogCommand.store(log);
    });
    ASSERT_TRUE(term().Type("v"));
    ASSERT_TRUE(term().WaitFor("MCU Mode=")) << term().output();
    // Quitting before reading ensures the console has finished writing both the terminal and the
    // log file.
    Quit();
    const std::string &out = term().output();
    EXPECT_NE(out.find("\nFirwareVer:"), std::string::npos) << out;
    EXPECT_NE(out.find("\nFirwareVer Single:"), std::string::npos) << out;
    EXPECT_NE(out.find("_V3.0.12_"), std::string::npos) << out;
    EXPECT_NE(out.find("\nMCU Mode=0x0\r\n"), std::string::npos) << out;
    std::string written = test_support::ReadFile(command_log);
    // Exactly three result lines: the two firmware lines and the mode line, matching the three
    // lines on the terminal.
    EXPECT_EQ(Count(written, "Result |\t"), 3u) << written;
    EXPECT_NE(written.find("Result |\tFirwareVer:"), std::string::npos);
    EXPECT_NE(written.find("Result |\tFirwareVer Single:"), std::string::npos);
    EXPECT_NE(written.find("Result |\tMCU Mode=0x0\n"), std::string::npos);
}

} // namespace
