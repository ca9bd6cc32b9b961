#include "common_api/ApiModule.h"

#include "common_mcu.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using test_support::ReadFile;
using test_support::RunInChild;
using test_support::TempDir;
using test_support::WriteFile;

constexpr const char *MODULES = "/proc/modules";
// Everything after the name in a /proc/modules line is 27 bytes, so ModuleLine("8189es") is 33
// bytes.
constexpr const char *MODULE_LINE_TAIL = " 16384 0 - Live 0xbf000000\n";

std::string ModuleLine(const std::string &name) {
    return name + MODULE_LINE_TAIL;
}

// A module list whose name "edge_mod" ends exactly at byte end (counted from 1), with st480
// listed after it.
std::string ModulesWithEdgeNameEndingAt(size_t end) {
    const std::string edge = "edge_mod";
    std::string text = ModuleLine("8189es");
    // The filler line is sized so the edge name ends at byte end. For end 250, 250 - 33 - 8 - 1 =
    // 208 '#' plus the newline make 242 bytes, so "edge_mod" fills bytes 243 to 250. end must be
    // at least 42 so the unsigned count does not wrap.
    text += std::string(end - text.size() - edge.size() - 1, '#') + "\n";
    return text + ModuleLine(edge) + ModuleLine("st480");
}

// Kernel release of the running system, which the expected insmod command puts into
// /lib/modules/<release>/<name>.ko.
std::string Release() {
    utsname uts{};
    uname(&uts);
    return uts.release;
}

// Stand-ins for rmmod and insmod are the only commands in PATH: each records its command line,
// writes to both output streams (which must be discarded) and exits with a status of its own.
class ModuleTest : public ::testing::Test {
  protected:
    static constexpr int RMMOD_EXIT = 5;
    static constexpr int INSMOD_EXIT = 3;

    void SetUp() override {
        MakeTool("rmmod", RMMOD_EXIT);
        MakeTool("insmod", INSMOD_EXIT);
        WriteFile(output_, "");
    }

    void MakeTool(const std::string &name, int status) {
        const std::string path = bin_.file(name);
        WriteFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + calls_ +
                            "\necho tool-noise\necho tool-noise >&2\nexit " +
                            std::to_string(status) + "\n");
        // 0755 makes the script executable, so it can be run by name through its shebang.
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    // Runs fn in a child that finds only the stand-ins and prints into a file, optionally with
    // an empty tmpfs as /proc (the child then must not need the real one). The test fails when
    // the child's expectations do, or when the tools' output got through.
    void InChild(bool private_proc, const std::function<void()> &fn) {
        int status = RunInChild([&] {
            // Both streams are opened in append mode, so their writes and the tools' writes
            // interleave in the one file instead of overwriting each other.
            if (freopen(output_.c_str(), "a", stdout) == nullptr ||
                freopen(output_.c_str(), "a", stderr) == nullptr) {
                return 2;
            }
            // Unbuffered stdout puts every print into the file as it happens, before the child
            // exits.
            setvbuf(stdout, nullptr, _IONBF, 0);
            setenv("PATH", bin_.path().c_str(), 1);
            // The tmpfs lives in the child's own mount namespace, so PutModules can create and
            // delete /proc/modules without touching the host's. Exit codes 2 and 3 mark setup
            // failures, apart from 1 for a failed expectation.
            if (private_proc && (!test_support::EnterPrivateMountNamespace() ||
                                 mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0)) {
                perror("private /proc");
                return 3;
            }
            fn();
            // HasFailure sees the child's copy of the test state, so expectations that failed
            // inside fn turn into exit status 1.
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        const std::string printed = ReadFile(output_);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_EQ(printed.find("tool-noise"), std::string::npos) << printed;
    }

    static void PutModules(const std::optional<std::string> &text) {
        // Any earlier file is removed first, so nullopt leaves /proc/modules missing. This is only
        // called by children that have the private /proc.
        unlink(MODULES);
        if (text) {
            WriteFile(MODULES, *text);
        }
    }

    std::string TakeCalls() const {
        // Reads and then empties the log, so the next check starts from no recorded calls.
        std::string calls = ReadFile(calls_);
        WriteFile(calls_, "");
        return calls;
    }

    TempDir bin_;
    TempDir scratch_;
    // These are declared after scratch_, so scratch_ already exists when these paths are built
    // from it.
    const std::string calls_ = scratch_.file("calls");
    const std::string output_ = scratch_.file("output");
};

TEST_F(ModuleTest, IsModuleExistLooksOnlyAtTheFirst256Bytes) {
    struct Case {
        std::optional<std::string> modules;
        const char *name;
        int expected;
    };
    // With end 250, 8189es sits in the first line and edge_mod ends at byte 250. st480 starts at
    // byte 278 and is not found. A name ending at byte 256 is still seen, but one ending at 257 is
    // not. An empty file gives -1 and a missing one gives ERR_OPEN.
    const std::vector<Case> cases = {
        {ModulesWithEdgeNameEndingAt(250), "8189es", 1},
        {ModulesWithEdgeNameEndingAt(250), "edge_mod", 1},
        {ModulesWithEdgeNameEndingAt(250), "st480", 0},
        {ModulesWithEdgeNameEndingAt(250), "absent", 0},
        {ModulesWithEdgeNameEndingAt(256), "edge_mod", 1},
        {ModulesWithEdgeNameEndingAt(257), "edge_mod", 0},
        {std::string(), "8189es", -1},
        {std::nullopt, "8189es", ERR_OPEN},
    };
    InChild(true, [&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in:\n" + c.modules.value_or("(no file)"));
            PutModules(c.modules);
            EXPECT_EQ(is_module_exist(c.name), c.expected);
        }
    });
}

TEST_F(ModuleTest, ToolsRunWithTheirOutputDiscardedAndTheirRawStatusReturned) {
    InChild(false, [&] {
        EXPECT_EQ(rmmod_module("st480"), RMMOD_EXIT);
        EXPECT_EQ(TakeCalls(), "rmmod st480\n");
        EXPECT_EQ(insmod_module("8189es"), INSMOD_EXIT);
        EXPECT_EQ(TakeCalls(), "insmod /lib/modules/" + Release() + "/8189es.ko\n");
    });
}

TEST_F(ModuleTest, OnlyPlainModuleNamesReachTheShell) {
    struct Case {
        const char *name;
        bool accepted;
    };
    const std::string longest(63, 'm');
    const std::string too_long(64, 'm');
    // Accepted names here are letters, digits, '_' and '-', up to 63 characters. A leading '-',
    // shell metacharacters, spaces, slashes, a newline, empty, null or 64 characters are refused
    // with -1 before any tool runs, which the empty call log confirms.
    const std::vector<Case> cases = {
        {"st480", true},
        {"Mod_9-x", true},
        {longest.c_str(), true},
        {too_long.c_str(), false},
        {nullptr, false},
        {"", false},
        {"-f", false},
        {"st480;rmmod other", false},
        {"st480 other", false},
        {"$(rmmod other)", false},
        {"../../../tmp/evil", false},
        {"st480\n", false},
    };
    InChild(false, [&] {
        for (const Case &c : cases) {
            // The trace needs a string, so null is shown as "(null)". Accepted names are never
            // null, so the expected log only uses real names.
            const std::string name = c.name != nullptr ? c.name : "(null)";
            SCOPED_TRACE(name);
            EXPECT_EQ(rmmod_module(c.name), c.accepted ? RMMOD_EXIT : -1);
            EXPECT_EQ(insmod_module(c.name), c.accepted ? INSMOD_EXIT : -1);
            const std::string expected = c.accepted ? "rmmod " + name + "\ninsmod /lib/modules/" +
                                                          Release() + "/" + name + ".ko\n"
                                                    : "";
            EXPECT_EQ(TakeCalls(), expected);
        }
    });
}

TEST_F(ModuleTest, CompassDriverIsUnloadedWhenLoadedAndLoadedAgain) {
    const std::string insmod = "insmod /lib/modules/" + Release() + "/st480.ko\n";
    struct Case {
        std::optional<std::string> modules;
        std::string calls;
        int expected;
    };
    // A listed st480 is removed before it is loaded again, while an unlisted one is only loaded.
    // In both loading cases the result is insmod's status. An empty or missing module list gives
    // -1 with no tool run.
    const std::vector<Case> cases = {
        {ModuleLine("st480") + ModuleLine("8189es"), "rmmod st480\n" + insmod, INSMOD_EXIT},
        {ModuleLine("8189es"), insmod, INSMOD_EXIT},
        {std::string(), "", -1},
        {std::nullopt, "", -1},
    };
    InChild(true, [&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.modules.value_or("(no file)"));
            PutModules(c.modules);
            EXPECT_EQ(try_reload_compass_driver(), c.expected);
            EXPECT_EQ(TakeCalls(), c.calls);
        }
    });
}

} // namespace
