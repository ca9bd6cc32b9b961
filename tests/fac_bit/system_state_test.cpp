// The commands that change the AP's persistent state, run by the whole tool inside the bench:
// the boot loader's restore-default record on the environment partition image, and the root
// password handed to (stub) chpasswd for the recovery and the running system.
#include "bench.h"
#include "command_log_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The bench hands these paths back in r.files after a run; the password tests search both logs.
constexpr const char *COMMAND_LOG = "/mnt/data/korvanel/kvlog/mcu_probe_command.txt";
constexpr const char *MAIN_LOG = "/mnt/data/korvanel/kvlog/mcu_probe.log";
// A successful restore-default run must delete these black-box files; every restore test seeds
// both so that their absence means something.
constexpr const char *BLACKBOX_DB = "/mnt/reserve/blackbox.db";
constexpr const char *BLACKBOX_CSV = "/mnt/reserve/kvBkBox.csv";

// The restore record is 512 bytes at offset 0x4E000 (319488); ENV_SIZE adds 4096 bytes, so the
// image is 323584 bytes with 3584 bytes after the record.
constexpr size_t FLAG_AT = 0x4E000;
constexpr size_t FLAG_SIZE = 512;
constexpr size_t ENV_SIZE = FLAG_AT + 4096;

// Runs the tool as "mcu_probe -t <command>", with the command as one argument; everything else
// comes from the bench's defaults.
bench::RunSetup Probe(const std::string &command) {
    bench::RunSetup setup;
    setup.argv = {"mcu_probe", "-t", command};
    return setup;
}

// The command log's lines after the Command line.
std::vector<std::string> ResultLogLines(const bench::Result &r) {
    return fac_test::LinesAfterCommand(r.files, COMMAND_LOG);
}

// Builds the whole expected 512-byte record: zeros, the 18-character name at byte 0, and "rstdft"
// plus a NUL at byte 256. The explicit length 7 keeps that NUL, which the plain literal
// constructor would drop.
std::string RestoreDefaultRecord() {
    std::string record(FLAG_SIZE, '\0');
    record.replace(0, 18, "bootloader_message");
    record.replace(256, 7, std::string("rstdft\0", 7));
    return record;
}

// Sets no command line, so it relies on the bench's default naming partition 2 for env; the image
// starts empty and the test expects every byte outside the record to read zero afterward.
TEST(RestoreDefault, WritesTheBootLoaderRecordAndDeletesTheBlackBox) {
    bench::RunSetup setup = Probe("AT+RE_DEFAULT%");
    setup.partitions[2] = {.size = ENV_SIZE, .content = ""};
    setup.files[BLACKBOX_DB] = "db";
    setup.files[BLACKBOX_CSV] = "csv";
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "ok;\n");
    EXPECT_EQ(ResultLogLines(r), fac_test::ResultLines("ok;\n"));

    std::string expected(ENV_SIZE, '\0');
    expected.replace(FLAG_AT, FLAG_SIZE, RestoreDefaultRecord());
    ASSERT_EQ(r.partitions[2].size(), ENV_SIZE);
    // The record is checked first so that a wrong record prints only 512-byte values; the full
    // compare goes through EXPECT_TRUE so that a failure does not print two 323584-byte strings.
    EXPECT_EQ(r.partitions[2].substr(FLAG_AT, FLAG_SIZE), RestoreDefaultRecord());
    // Nothing else of the partition changed.
    EXPECT_TRUE(r.partitions[2] == expected);
    EXPECT_EQ(r.files.count(BLACKBOX_DB), 0u);
    EXPECT_EQ(r.files.count(BLACKBOX_CSV), 0u);
}

// Each case sets the kernel command line that the tool searches for "env@mmcblk0pN". The cases fix
// the bounds: 19 is taken, 0 and 20 are not, and a named partition the bench does not provide gets
// a differently worded failure.
TEST(RestoreDefault, PartitionFromTheCommandLine) {
    struct Case {
        const char *name;
        std::string cmdline;
        int partition; // the image the bench provides, 0: none
        std::string out;
    };
    // 260 bytes of filler push the start of the env entry to byte 261, past the part that is
    // searched.
    const std::string far_away(260, 'x');
    const Case cases[] = {
        {"19 is the last partition", "console=ttyS0 env@mmcblk0p19 rw\n", 19, "ok;\n"},
        {"20 is beyond", "console=ttyS0 env@mmcblk0p20 rw\n", 20, "fail: no_env;\n"},
        {"0 is before", "env@mmcblk0p0\n", 2, "fail: no_env;\n"},
        {"no entry", "console=ttyS0 recovery@mmcblk0p5\n", 2, "fail: no_env;\n"},
        {"no number", "env@mmcblk0px\n", 2, "fail: no_env;\n"},
        // Only the first 255 bytes are searched.
        {"beyond byte 255", far_away + " env@mmcblk0p2\n", 2, "fail: no_env;\n"},
        {"no such device", "env@mmcblk0p3\n", 0, "fail,unknown;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe("AT+RE_DEFAULT%");
        setup.cmdline = c.cmdline;
        // Partition 0 leaves the device absent, which yields "fail,unknown;" rather than "fail:
        // no_env;".
        if (c.partition != 0) {
            setup.partitions[c.partition] = {.size = ENV_SIZE, .content = ""};
        }
        setup.files[BLACKBOX_DB] = "db";
        setup.files[BLACKBOX_CSV] = "csv";
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ResultLogLines(r), fac_test::ResultLines(c.out));
        const bool ok = c.out == "ok;\n";
        // The black box goes only when the defaults will be restored.
        EXPECT_EQ(r.files.count(BLACKBOX_DB), ok ? 0u : 1u);
        EXPECT_EQ(r.files.count(BLACKBOX_CSV), ok ? 0u : 1u);
        // Where an image exists, the record must be written exactly when the run answered ok.
        if (c.partition != 0) {
            const std::string written = r.partitions[c.partition].substr(FLAG_AT, FLAG_SIZE);
            EXPECT_EQ(written == RestoreDefaultRecord(), ok);
        }
    }
}

constexpr const char *PASSWORD = "S3cret-pw";

// Where the password must never show: output, logs, and the arguments of every command run.
void ExpectPasswordHidden(const bench::Result &r, const std::string &password) {
    EXPECT_THAT(r.out, Not(HasSubstr(password)));
    EXPECT_THAT(r.err, Not(HasSubstr(password)));
    // Both logs must exist and hold text, or the absence checks below would pass on nothing.
    for (const char *log : {COMMAND_LOG, MAIN_LOG}) {
        auto it = r.files.find(log);
        ASSERT_NE(it, r.files.end()) << log;
        EXPECT_FALSE(it->second.empty()) << log;
        EXPECT_THAT(it->second, Not(HasSubstr(password))) << log;
    }
    // StubLines covers every stub invocation, so a password passed as an argument to chpasswd or
    // mount fails here.
    for (const std::string &line : r.StubLines()) {
        EXPECT_THAT(line, Not(HasSubstr(password)));
    }
}

// The recovery mount point is a fresh directory of the run: shown as <dir>, and every call
// uses the same one.
// (Hand-written: std::regex trips a false warning in the sanitizer builds.)
bool IsRecoveryMountPoint(const std::string &arg) {
    // Accepts exactly six letters or digits after this prefix. "/tmp/rcy123456789.a1B2c3" passes,
    // while ".a1B2c" fails on length and ".a1B2c/" fails on the slash.
    const std::string prefix = "/tmp/rcy123456789.";
    if (arg.size() != prefix.size() + 6 || arg.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(arg.begin() + static_cast<std::ptrdiff_t>(prefix.size()), arg.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Keeps the mount, umount and chpasswd calls in run order and swaps the mount point for "<dir>".
// Each call is copied, so rewriting args leaves r untouched. A second, different directory fails
// the EXPECT.
std::vector<bench::StubCall> PasswordCalls(const bench::Result &r) {
    std::vector<bench::StubCall> calls;
    std::string dir;
    for (bench::StubCall call : r.stub_calls) {
        if (call.name == "mount" || call.name == "umount" || call.name == "chpasswd") {
            for (std::string &arg : call.args) {
                if (IsRecoveryMountPoint(arg)) {
                    EXPECT_TRUE(dir.empty() || dir == arg) << arg;
                    dir = arg;
                    arg = "<dir>";
                }
            }
            calls.push_back(call);
        }
    }
    return calls;
}

TEST(SysPwd, SetsTheRecoveryThenTheRunningPasswordThroughStandardInput) {
    bench::RunSetup setup = Probe(std::string("AT+SYSPWD=") + PASSWORD + "%");
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "ok;\n");
    EXPECT_EQ(ResultLogLines(r), fac_test::ResultLines("ok;\n"));

    // Both chpasswd calls must read this one line on standard input, here "root:S3cret-pw\n"; the
    // expected inputs below give the umount and mount calls nothing.
    const std::string line = std::string("root:") + PASSWORD + "\n";
    std::vector<bench::StubCall> calls = PasswordCalls(r);
    std::vector<std::string> lines;
    std::vector<std::string> inputs;
    for (const bench::StubCall &call : calls) {
        lines.push_back(call.Line());
        inputs.push_back(call.input);
    }
    // The default command line names recovery@mmcblk0p5.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "umount /dev/mmcblk0p5",
                         "mount -t ext4 /dev/mmcblk0p5 <dir>",
                         "chpasswd -R <dir>",
                         "umount <dir>",
                         "chpasswd",
                     }));
    EXPECT_EQ(inputs, (std::vector<std::string>{"", "", line, "", line}));
    ExpectPasswordHidden(r, PASSWORD);
}

// Each command differs from "AT+SYSPWD=" in case, a leading space or a colon. The Command record
// must still cut the text after the command name and end with '*'.
TEST(SysPwd, MistypedPasswordCommandsAreMaskedToo) {
    struct Case {
        std::string command;
        std::string shown; // the Command record without its stamp
    };
    const std::string password = "Qz7Wv9";
    const Case cases[] = {
        {"at+syspwd=" + password + "%", "Command |\tat+syspwd*"},
        {" AT+SYSPWD=" + password + "%", "Command |\t AT+SYSPWD*"},
        {"AT+SYSPWD:" + password + "%", "Command |\tAT+SYSPWD*"},
        {"AT+SysPwd=" + password + "%", "Command |\tAT+SysPwd*"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        bench::RunSetup setup = Probe(c.command);
        // The MCU gets what no row knows: its log line is masked as well.
        setup.mcu = true;
        bench::Result r = bench::Run(setup);
        // Either exit status is accepted; this test checks only where the password appears.
        ASSERT_TRUE(r.Exited(0) || r.Exited(1)) << r.error << r.err;
        const std::vector<std::string> lines = fac_test::StampedLines(r.files[COMMAND_LOG]);
        ASSERT_FALSE(lines.empty());
        // The first stamped line of the command log is the Command record, compared without its
        // stamp.
        EXPECT_EQ(lines[0], c.shown);
        // A refused form ends before the main log is opened.
        EXPECT_EQ(r.out.find(password), std::string::npos);
        for (const char *log : {COMMAND_LOG, MAIN_LOG}) {
            EXPECT_EQ(r.File(log).find(password), std::string::npos) << log;
        }
    }
}

// The stub records the process-list entry of its parent, the tool, while chpasswd runs. The
// expected text shows the tool's own argument cut to "AT+SYSPWD=*".
TEST(SysPwd, ThePasswordLeavesTheToolsOwnCommandLine) {
    bench::RunSetup setup = Probe(std::string("AT+SYSPWD=") + PASSWORD + "%");
    // What the process list shows for the tool while chpasswd runs.
    setup.stubs["chpasswd"] = {.capture_stdin = true,
                               .script = "ps -o args= -p $PPID >>/mnt/data/seen"};
    // Listing the file in collect makes the bench return it in r.files.
    setup.collect.push_back("/mnt/data/seen");
    bench::Result r = bench::Run(setup);
    ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
    EXPECT_EQ(r.out, "ok;\n");
    const std::string &seen = r.files["/mnt/data/seen"];
    EXPECT_THAT(seen, HasSubstr("mcu_probe -t AT+SYSPWD=*"));
    EXPECT_THAT(seen, Not(HasSubstr(PASSWORD)));
}

// Each case breaks one step and expects the answer naming that step, together with the exact calls
// made up to that point. Once the mount has succeeded, those calls end with the recovery unmount.
TEST(SysPwd, FailuresNameTheStep) {
    struct Case {
        const char *name;
        std::string password;
        std::string cmdline; // empty: the bench's default
        int mount_status;
        std::string chpasswd; // stub script, empty: succeeds
        std::string out;
        std::vector<std::string> calls;
    };
    // A failed mount stops after these two calls, with no unmount of the directory.
    const std::vector<std::string> mounted = {"umount /dev/mmcblk0p5",
                                              "mount -t ext4 /dev/mmcblk0p5 <dir>"};
    // A failing password step still unmounts the recovery system.
    const std::vector<std::string> recovery_set = {mounted[0], mounted[1], "chpasswd -R <dir>",
                                                   "umount <dir>"};
    const std::vector<std::string> all_set = {recovery_set[0], recovery_set[1], recovery_set[2],
                                              recovery_set[3], "chpasswd"};
    // Password checks come first: an empty value, a line feed, a carriage return or an escape is
    // refused before any mount. A failing recovery chpasswd still answers "fail,mountR;".
    const Case cases[] = {
        {"no password", "", "", 0, "", "fail,Invalid_para;\n", {}},
        {"line feed", "Qz7\nroot:x", "", 0, "", "fail,Invalid_para;\n", {}},
        {"carriage return", "Qz7\rWv", "", 0, "", "fail,Invalid_para;\n", {}},
        {"escape", "Qz7\x1bWv", "", 0, "", "fail,Invalid_para;\n", {}},
        {"no recovery partition", PASSWORD, "env@mmcblk0p2\n", 0, "", "fail: no_recy;\n", {}},
        {"recovery partition 20", PASSWORD, "recovery@mmcblk0p20\n", 0, "", "fail: no_recy;\n", {}},
        {"mount fails", PASSWORD, "", 32, "", "fail,mountR;\n", mounted},
        {"recovery chpasswd fails", PASSWORD, "", 0, "[ \"$1\" = -R ] && exit 1; exit 0",
         "fail,mountR;\n", recovery_set},
        {"running chpasswd fails", PASSWORD, "", 0, "[ \"$1\" = -R ] && exit 0; exit 1",
         "fail,set_a;\n", all_set},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::RunSetup setup = Probe("AT+SYSPWD=" + c.password + "%");
        if (!c.cmdline.empty()) {
            setup.cmdline = c.cmdline;
        }
        // Every case sets both stubs explicitly; exit status 0 and an empty script mean success.
        setup.stubs["mount"].exit_status = c.mount_status;
        setup.stubs["chpasswd"].script = c.chpasswd;
        bench::Result r = bench::Run(setup);
        ASSERT_TRUE(r.Exited(0)) << r.error << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ResultLogLines(r), fac_test::ResultLines(c.out));
        std::vector<std::string> lines;
        for (const bench::StubCall &call : PasswordCalls(r)) {
            lines.push_back(call.Line());
        }
        EXPECT_EQ(lines, c.calls);
        // This check is skipped for the empty password, since every string contains the empty
        // substring.
        if (!c.password.empty()) {
            // The control-character passwords share the leading "Qz7", so "Qz7\nroot:x" is
            // searched as "Qz7"; the other passwords are searched whole.
            ExpectPasswordHidden(r, c.password.substr(0, 3) == "Qz7" ? "Qz7" : c.password);
        }
    }
}

} // namespace
