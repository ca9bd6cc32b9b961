// The factory commands that run on the AP alone, each run inside the bench through the
// dispatcher with the command log open: what the station reads on standard output, what the
// command log keeps, and what the commands did to the (private) system.
#include "bench.h"
#include "command_log_lines.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

using ::testing::HasSubstr;

constexpr const char *kCommandLog = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";

bench::Result RunCase(const std::string &cmd, bench::RunSetup setup = {}) {
    setup.argv = {FAC_CASE_DRIVER, cmd};
    return bench::Run(setup);
}

// The command log holds the Command line and, where the command reports one, its Result line.
void ExpectCommandLog(const bench::Result &r, const std::string &cmd,
                      const std::optional<std::string> &payload) {
    auto it = r.files.find(kCommandLog);
    ASSERT_NE(it, r.files.end()) << "no command log";
    std::vector<std::string> expected = {"Command |\t" + cmd};
    if (payload) {
        for (const std::string &line : fac_test::ResultLines(*payload)) {
            expected.push_back(line);
        }
    }
    EXPECT_EQ(fac_test::StampedLines(it->second), expected);
}

struct Answered {
    std::string cmd;
    std::string out;
    int status; // the driver's: 0 handler succeeded, 1 failed
};

void ExpectAnswered(const Answered &c, const bench::RunSetup &setup) {
    SCOPED_TRACE(c.cmd);
    bench::Result r = RunCase(c.cmd, setup);
    ASSERT_TRUE(r.Exited(c.status)) << r.error << r.err;
    EXPECT_EQ(r.out, c.out);
    ExpectCommandLog(r, c.cmd, c.out);
}

TEST(OsVersion, ValueAfterTheLastUnderscoreWithoutBlanks) {
    struct Case {
        std::optional<std::string> os_release; // nullopt: the file is missing
        std::string out;
    };
    const Case cases[] = {
        {"NAME=\"Linux\"\nKORVANEL_VERSION=2.4.1_0042\n", "ok,0042;\n"},
        // The last '_' of the key's own line counts; later lines hold underscores too.
        {"KORVANEL_VERSION=1.2.3_0042\nBUILD_ID=abc_77\n", "ok,0042;\n"},
        {"KORVANEL_VERSION=1.2.3\nVERSION_ID=1_2\n", "fail,NO_OS_VERSION;\n"},
        {"KORVANEL_VERSION=1.2.3_ 00\t42 \nID=x\n", "ok,0042;\n"},
        {"NAME=x\nVERSION_ID=1_2\n", "fail,NO_OS_VERSION;\n"},
        {"KORVANEL_VERSION=1.2.3_0042", "fail,NO_OS_VERSION;\n"},
        {"KORVANEL_VERSION=1.2.3_ \t\n", "fail,NO_OS_VERSION;\n"},
        {"", "fail,NO_OS_VERSION;\n"},
        // Only the first 1024 bytes are searched.
        {std::string(1100, '#') + "\nKORVANEL_VERSION=1.2.3_0042\n", "fail,NO_OS_VERSION;\n"},
        {std::nullopt, "fail,NO_OS_VERSION;\n"},
    };
    for (const Case &c : cases) {
        bench::RunSetup setup;
        if (c.os_release) {
            setup.os_release = *c.os_release;
        } else {
            setup.redirects["/etc/os-release"] = std::nullopt;
        }
        ExpectAnswered({"AT+OSVER?%", c.out, c.out.rfind("ok", 0) == 0 ? 0 : 1}, setup);
    }
}

TEST(ApChipId, ValueAfterTheColonWithoutBlanks) {
    struct Case {
        std::string cpuinfo;
        std::string out;
    };
    const Case cases[] = {
        {"processor\t: 0\nChipid\t\t: 12c00000-34d10000\n", "ok,12c00000-34d10000;\n"},
        {"processor\t: 0\nChipid\t: 12 34\t56 \nSerial\t: 0\n", "ok,123456;\n"},
        {"processor\t: 0\nSerial\t: 0\n", "fail,NO_CHIPID;\n"},
        {"Chipid\t:\t \n", "fail,NO_CHIPID;\n"},
        {"Chipid\t: 1234", "fail,NO_CHIPID;\n"},
    };
    for (const Case &c : cases) {
        bench::RunSetup setup;
        setup.cpuinfo = c.cpuinfo;
        ExpectAnswered({"AT+APID?%", c.out, c.out.rfind("ok", 0) == 0 ? 0 : 1}, setup);
    }
}

TEST(FactoryDefaults, RemountReportsTheMountStatus) {
    struct Case {
        std::string cmd;
        int mount_status;
        std::string out;
        std::vector<std::string> mounts;
    };
    const Case cases[] = {
        {"AT+WRITEDFT%", 0, "ok;\n", {"mount -o remount,rw /mnt/default"}},
        {"AT+WRITEDFT%", 32, "fail,ret=32;\n", {"mount -o remount,rw /mnt/default"}},
        {"AT+WRITEOVER%", 0, "ok;\n", {"mount -o remount,ro /mnt/default"}},
        {"AT+WRITEOVER%", 1, "fail,ret=1;\n", {"mount -o remount,ro /mnt/default"}},
        // Exact commands: nothing behind the '%'.
        {"AT+WRITEDFT%1", 0, "fail,not_support;\n", {}},
        {"AT+WRITEOVER%1", 0, "fail,not_support;\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd + " mount status " + std::to_string(c.mount_status));
        bench::RunSetup setup;
        setup.stubs["mount"].exit_status = c.mount_status;
        bench::Result r = RunCase(c.cmd, setup);
        ASSERT_TRUE(r.Exited(c.out == "ok;\n" ? 0 : 1)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.StubLines(), c.mounts);
        ExpectCommandLog(r, c.cmd, c.out);
    }
}

TEST(Listing, ListsThePathAndReportsNoResultLine) {
    bench::RunSetup setup;
    setup.files["/tmp/d/a"] = "";
    setup.files["/tmp/d/b c"] = "";
    bench::Result r = RunCase("AT+LIST=/tmp/d%", setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "a\nb c\n");
    ExpectCommandLog(r, "AT+LIST=/tmp/d%", std::nullopt);
}

TEST(Listing, MissingPathIsAnInvalidParameter) {
    ExpectAnswered({"AT+LIST=%", "fail,Invalid_para;\n", 1}, bench::RunSetup());
}

// The argument is one path whatever it holds: no shell ever sees it, and it is never an option.
TEST(Listing, ArgumentNeverReachesAShell) {
    test_support::TempDir dir;
    const std::string marker = dir.file("x");
    const std::string hostile[] = {
        dir.path() + "; touch " + marker, "$(touch " + marker + ")",
        "`touch " + marker + "`",         dir.path() + " | touch " + marker,
        dir.path() + "\ntouch " + marker,
    };
    for (const std::string &arg : hostile) {
        SCOPED_TRACE(arg);
        bench::RunSetup setup;
        setup.share = {dir.path()};
        bench::Result r = RunCase("AT+LIST=" + arg + "%", setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, "");
        struct stat st {};
        EXPECT_NE(stat(marker.c_str(), &st), 0) << "the argument ran as a command";
    }
    // An option-like argument is a path too: "ls -a /" would list the root.
    bench::Result r = RunCase("AT+LIST=-a%", bench::RunSetup());
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Kill6, SendsSigabrtToTheProcessAndSetsTheCorePattern) {
    bench::RunSetup setup;
    // The kernel's real core pattern is the host's: the victim must not dump a core.
    setup.argv = {"sh", "-c",
                  std::string("ulimit -c 0; sleep 30 & p=$!; '") + FAC_CASE_DRIVER +
                      "' \"AT+KILL6=$p%\"; echo driver=$?; wait $p; echo victim=$?"};
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "ok;\ndriver=0\nvictim=134\n"); // 128 + SIGABRT
    EXPECT_EQ(r.core_pattern, "/mnt/data/korvanel/kvlog/core.%t.%s.%e\n");
}

TEST(Kill6, AProcessThatIsNotThereIsAFailWithTheReason) {
    // The bench's PID namespace holds a handful of processes; this id is none of them.
    const char *cmd = "AT+KILL6=999999%";
    bench::Result r = RunCase(cmd, bench::RunSetup());
    ASSERT_TRUE(r.Exited(1)) << r.error << r.err;
    const std::string payload = "fail,ret=" + std::to_string(ESRCH) + ";\n";
    EXPECT_EQ(r.out, payload);
    ExpectCommandLog(r, cmd, payload);
}

TEST(Kill6, AnythingButAProcessIdIsRefused) {
    for (const char *cmd : {"AT+KILL6=1;reboot%", "AT+KILL6=%", "AT+KILL6=0%", "AT+KILL6=-1%",
                            "AT+KILL6=1 2%", "AT+KILL6=+1%", "AT+KILL6=99999999999%"}) {
        SCOPED_TRACE(cmd);
        bench::RunSetup setup;
        bench::Result r = RunCase(cmd, setup);
        // The bench's PID 1 is still there to collect the run.
        ASSERT_TRUE(r.Exited(1)) << r.error << r.err;
        EXPECT_EQ(r.out, "fail,Invalid_para;\n");
        EXPECT_EQ(r.StubLines(), std::vector<std::string>{});
        EXPECT_THAT(r.core_pattern, ::testing::Not(HasSubstr("korvanel")));
        ExpectCommandLog(r, cmd, "fail,Invalid_para;\n");
    }
}

TEST(Listing, ProcessDiskAndMemoryListingsAreTheAnswer) {
    struct Case {
        const char *cmd;
        const char *header;
    };
    // Characters behind the '%' do not matter to these.
    const Case cases[] = {
        {"AT+PS%", "PPID"},
        {"AT+PS%-x", "PPID"},
        {"AT+DF%", "Filesystem"},
        {"AT+FREE%", "Mem:"},
        // Not a terminal: one batch screen.
        {"AT+TOP%", "PID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        bench::Result r = RunCase(c.cmd);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.header));
        ExpectCommandLog(r, c.cmd, std::nullopt);
    }
}

TEST(Speaker, ToneOffAndUnknownForms) {
    ExpectAnswered({"AT+SP=0%", "ok;\n", 0}, bench::RunSetup());
    ExpectAnswered({"AT+SP=2%", "fail,not_support;\n", 1}, bench::RunSetup());
    ExpectAnswered({"AT+SP=0%1", "fail,not_support;\n", 1}, bench::RunSetup());
}

} // namespace
