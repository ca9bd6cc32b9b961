// The mode controller against the simulated MCU, with the report reader: the mode commands it
// sends, the reports it waits for, the idle test's wake-ups and the AP's shutdown.
#include "thread/ThreadSysMode.h"

#include "common_api/ApiPthread.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "prompts.h"
#include "sim_mcu_client.h"
#include "support/pty_session.h"
#include "support/sim_mcu_run.h"
#include "support/test_support.h"
#include "support/text_lines.h"
#include "sysmode_test_util.h"
#include "thread/ThreadAudio.h"
#include "thread/ThreadRead.h"
#include "uart_api.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using sysmode_test::FileLog;
using sysmode_test::Request;
using sysmode_test::SetSysMode;
using sysmode_test::WaitUntil;
using test_support::ReadFile;
using test_support::RunInChild;
using test_support::TempDir;
using test_support::WriteFile;
using Payload = std::vector<uint8_t>;

constexpr const char *PROMPT_DIR = "/opt/korvanel/resources/sounds";

// The payload of the mode command for mode.
Payload ModeCommand(SysMode_e mode) {
    Payload payload(SYS_MODE_MAGIC, SYS_MODE_MAGIC + SYS_MODE_MAGIC_LEN);
    payload.push_back(static_cast<uint8_t>(mode));
    return payload;
}

// Each test run of the program is a child process that inherits this process's link state, so
// its package indices would repeat those of the previous child, and the MCU would take a
// repeated index of a command for a retransmission and not execute it. Framing a package uses
// up an index without sending anything.
void MoveOnPackageIndices() {
    constexpr int INDICES_PER_RUN = 64;
    const uint8_t item[] = {CMD_GET_SYS_MODE_ID, 0};
    uint8_t framed[64];
    for (int i = 0; i < INDICES_PER_RUN; ++i) {
        ASSERT_GT(src2package(item, sizeof(item), framed), 0);
    }
}

// Runs fn in a child process whose standard input never delivers a key (the idle test reads
// the console) and fails the test when fn failed there.
void ExpectInChild(const std::function<void()> &fn) {
    MoveOnPackageIndices();
    const int status = RunInChild([&] {
        int quiet[2];
        if (pipe(quiet) != 0 || dup2(quiet[0], STDIN_FILENO) < 0) {
            perror("stdin");
            return 90;
        }
        fn();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "see the failures printed above (128 + n: ended by signal n)";
}

// The program's side of one run: main log, MCU link, mode controller and report reader, started
// in the order of the start-up and stopped as the exit sequence stops them.
class Robot {
  public:
    explicit Robot(const std::string &log_path, SysMode_e ap_mode = SYS_MODE_NORMAL)
        : log_(log_path) {
        g_exit_process.store(0);
        ResetMcuStateStore();
        ResetReadState();
        g_eSysMode_AP.store(ap_mode);
        init_kv_pthread();
        EXPECT_EQ(kv_pthread_create(&stPidItem_SysMode), 0);
        EXPECT_EQ(init_uart(), 0);
        const int mode = check_mcu_mode();
        EXPECT_GE(mode, 0);
        g_eSysMode_MCU.store(static_cast<SysMode_e>(mode));
        EXPECT_EQ(kv_pthread_create(&stPidItem_Read), 0);
    }
    ~Robot() {
        g_exit_process.store(1);
        kv_pthread_cancel(&stPidItem_SysMode);
        kv_pthread_cancel(&stPidItem_Read);
        close_uart();
    }
    Robot(const Robot &) = delete;
    Robot &operator=(const Robot &) = delete;

    const FileLog &log() const { return log_; }

  private:
    FileLog log_;
};

// The link is opened by the robot of each run, which may be a child of the test.
class SysModeSim : public test_support::SimMcuRun {
  protected:
    void SetUp() override {
        // Only what a test provokes should arrive.
        ASSERT_NO_FATAL_FAILURE(StartSim({"7", "8", "210"}));
    }
    void TearDown() override { StopSim(); }

    std::string control(const std::string &line) { return sim_.control(line); }

    // Payloads of the mode commands the MCU received, in order.
    std::vector<Payload> ModeCommands() const {
        std::vector<Payload> commands;
        for (const sim_mcu::JournalItem &item : sim_.journal(CMD_SET_SYS_MODE_ID)) {
            commands.push_back(item.payload);
        }
        return commands;
    }
    // Waits for the mode command number index (from 0) and says whether it asked for mode.
    bool WaitModeCommand(size_t index, SysMode_e mode) const {
        std::vector<Payload> sent;
        sim_.wait_journal(
            [&](const std::vector<sim_mcu::JournalItem> &items) {
                sent.clear();
                for (const sim_mcu::JournalItem &item : items) {
                    if (item.id == CMD_SET_SYS_MODE_ID) {
                        sent.push_back(item.payload);
                    }
                }
                return sent.size() > index;
            },
            static_cast<int>(sysmode_test::EVENT_TIMEOUT / std::chrono::milliseconds(1)));
        return sent.size() > index && sent[index] == ModeCommand(mode);
    }

    // The mode the simulated MCU is in.
    int McuMode() {
        const std::string state = sim_.control("state?");
        const size_t at = state.find("mode=");
        return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + 5);
    }

    std::string log_path() const { return dir_.file("main.log"); }
};

TEST_F(SysModeSim, TheReportedModeIsAnsweredWithoutACommand) {
    struct Case {
        const char *setup;
        SysMode_e mode;
    };
    const Case cases[] = {
        {"mode normal", SYS_MODE_NORMAL},
        {"mode idle", SYS_MODE_IDLE},
        {"mode factory", SYS_MODE_FACTORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        ASSERT_EQ(control(c.setup), "ok");
        ExpectInChild([&] {
            Robot robot(log_path());
            EXPECT_EQ(SetSysMode(c.mode, REASON_SINGLE_TEST, 1), 0);
            char text[64];
            snprintf(text, sizeof(text), ":mcu is already 0x%x mode\n", c.mode);
            EXPECT_TRUE(robot.log().Has(text));
        });
        EXPECT_TRUE(ModeCommands().empty());
    }
}

TEST_F(SysModeSim, NormalIsAcceptedInAnyOrdinaryMode) {
    // The MCU acknowledges mode commands but stays where it is.
    ASSERT_EQ(control("refuse-mode 1"), "ok");
    struct Case {
        const char *setup;
        int expected;
        const char *warning; // null: none
    };
    const Case cases[] = {
        {"mode idle", 0, "<W>: wait_mode_report"},
        {"mode factory", 0, "<W>: wait_mode_report"},
        {"mode 35", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        ASSERT_EQ(control(c.setup), "ok");
        const size_t sent_before = ModeCommands().size();
        ExpectInChild([&] {
            // The boot reason must not make the reader ask for normal mode itself.
            Robot robot(log_path(), SYS_MODE_FACTORY);
            const int reported = g_eSysMode_MCU.load();
            EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 1), c.expected);
            char text[128];
            snprintf(text, sizeof(text),
                     ":FIXME: mcu mode is 0x%x, should 0x0, but now we ignore it\n", reported);
            EXPECT_EQ(robot.log().Has(text), c.warning != nullptr);
            if (c.warning != nullptr) {
                EXPECT_TRUE(robot.log().Has(c.warning));
            } else {
                EXPECT_TRUE(
                    robot.log().Has(":wait mcu result over,result_=-1,mcu mode now is 0x23\n"));
            }
        });
        const std::vector<Payload> sent = ModeCommands();
        ASSERT_EQ(sent.size(), sent_before + 1);
        EXPECT_EQ(sent.back(), ModeCommand(SYS_MODE_NORMAL));
    }
}

TEST_F(SysModeSim, IdleIsConfirmedByTheMcusModeReport) {
    ExpectInChild([&] {
        Robot robot(log_path());
        // Acknowledged, but no idle report follows.
        ASSERT_EQ(control("refuse-mode 1"), "ok");
        EXPECT_EQ(SetSysMode(SYS_MODE_IDLE, REASON_SINGLE_TEST, 1), -1);
        EXPECT_TRUE(robot.log().Has("<N>: set mcu idle OK\n"));

        // The controller still serves.
        ASSERT_EQ(control("refuse-mode 0"), "ok");
        EXPECT_EQ(SetSysMode(SYS_MODE_IDLE, REASON_SINGLE_TEST, 1), 0);
        EXPECT_EQ(g_eSysMode_MCU.load(), SYS_MODE_IDLE);
    });
    EXPECT_EQ(ModeCommands(),
              (std::vector<Payload>{ModeCommand(SYS_MODE_IDLE), ModeCommand(SYS_MODE_IDLE)}));
    EXPECT_EQ(McuMode(), SYS_MODE_IDLE);
}

TEST_F(SysModeSim, FactoryAndAppTestAreSentAsModeCommands) {
    for (SysMode_e mode : {SYS_MODE_FACTORY, SYS_MODE_APP_TEST}) {
        SCOPED_TRACE(mode);
        const size_t sent_before = ModeCommands().size();
        ExpectInChild([&] {
            Robot robot(log_path());
            EXPECT_EQ(SetSysMode(mode, REASON_FAC_BIT, 1), 0);
            EXPECT_EQ(g_eSysMode_MCU.load(), mode);
        });
        const std::vector<Payload> sent = ModeCommands();
        ASSERT_EQ(sent.size(), sent_before + 1);
        EXPECT_EQ(sent.back(),
                  (Payload{'s', 'y', 's', '_', 'm', 'd', 0, static_cast<uint8_t>(mode)}));
        EXPECT_EQ(McuMode(), mode);
        ASSERT_EQ(control("mode normal"), "ok");
    }
}

TEST_F(SysModeSim, AnUnansweredCommandFailsAndEndsTheController) {
    struct Case {
        const char *setup;
        SysMode_e mode;
        int expected; // the controller's failure result
        std::string logged;
    };
    const Case cases[] = {
        {"mode idle", SYS_MODE_NORMAL, -1, "<E>: ERROR:set mcu normal faild\n"},
        {"mode normal", SYS_MODE_IDLE, -1,
         std::string("<E>: ERROR:set mcu idle error:") + errno2str(ERR_TIME_OUT) + "\n"},
        {"mode normal", SYS_MODE_FACTORY, ERR_TIME_OUT, ":sent_sysmode_cmd fail, ret=-8\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(control(c.setup), "ok");
        ASSERT_EQ(control("silent 0"), "ok");
        ExpectInChild([&] {
            Robot robot(log_path());
            ASSERT_EQ(control("silent 1"), "ok");
            EXPECT_EQ(SetSysMode(c.mode, REASON_SINGLE_TEST, 1), c.expected);
            EXPECT_TRUE(robot.log().Has(c.logged));
            char text[64];
            snprintf(text, sizeof(text), ":fail to set mode 0x%x\n", c.mode);
            EXPECT_TRUE(robot.log().Has(text));
            // Nothing answers any more: later requests fail instead of waiting.
            EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 1), -1);
            EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 0), -1);
        });
    }
    ASSERT_EQ(control("silent 0"), "ok");
}

TEST_F(SysModeSim, TheIdleTestEndsOnAKeyOrADockWakeUp) {
    struct Case {
        const char *event;
        const char *reason;
    };
    const Case cases[] = {
        {"key 1", "<N>: \tReason: wakeup key\n"},
        {"dock 1", "<E>: \tReason: Unknown\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        ASSERT_EQ(control("mode normal"), "ok");
        const size_t sent_before = ModeCommands().size();
        ExpectInChild([&] {
            Robot robot(log_path());
            Request request(SYS_MODE_IDLE, REASON_TEST_IDLE, 1);
            ASSERT_TRUE(WaitModeCommand(sent_before, SYS_MODE_IDLE));
            // The report reader's own requests want no reply and pass the waiting requester.
            EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_MCU_BOOTUP, 0), 0);
            // The callbacks are handed over just after the idle command: repeat the event until
            // the idle wait has taken one.
            ASSERT_TRUE(WaitUntil([&] {
                if (!request.Done()) {
                    EXPECT_EQ(control(c.event), "ok");
                    usleep(100 * 1000);
                }
                return request.Done();
            }));
            EXPECT_EQ(request.Result(), 0);
            EXPECT_EQ(g_exit_process.load(), 1);
            EXPECT_TRUE(robot.log().Has(c.reason));
            EXPECT_TRUE(robot.log().Has("<N>: set mcu wakeup normal OK\n"));
        });
        const std::vector<Payload> sent = ModeCommands();
        EXPECT_EQ(std::vector<Payload>(sent.begin() + static_cast<long>(sent_before), sent.end()),
                  (std::vector<Payload>{ModeCommand(SYS_MODE_IDLE), ModeCommand(SYS_MODE_NORMAL)}));
        EXPECT_EQ(McuMode(), SYS_MODE_NORMAL);
    }
}

TEST_F(SysModeSim, TheIdleTestEndsOnTheConsole) {
    struct Case {
        const char *key;
        const char *outcome; // result of the request and g_exit_process afterwards
        int mcu_mode;
        const char *logged;
        bool already_idle; // the MCU idles before the test: the wait runs all the same
    };
    const Case cases[] = {
        // "q" ends the run and leaves the MCU idle.
        {"q", "result=0 exit=1", SYS_MODE_IDLE, ":exit process\n", false},
        // Any other key wakes the MCU, and the run goes on.
        {"x", "result=0 exit=0", SYS_MODE_NORMAL, "<N>: Reason: wakeup net\n", false},
        {"x", "result=0 exit=0", SYS_MODE_NORMAL, "<N>: Reason: wakeup net\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.already_idle ? " already idle" : ""));
        ASSERT_EQ(control(c.already_idle ? "mode idle" : "mode normal"), "ok");
        const size_t sent_before = ModeCommands().size();
        MoveOnPackageIndices();
        test_support::PtySession session([&] {
            Robot robot(log_path());
            if (c.already_idle) {
                EXPECT_TRUE(WaitUntil([] { return g_eSysMode_MCU.load() == SYS_MODE_IDLE; }));
            }
            const int result = set_sysmode(SYS_MODE_IDLE, REASON_TEST_IDLE, 1);
            printf("result=%d exit=%d\n", result, g_exit_process.load());
            fflush(stdout);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        ASSERT_TRUE(session.started());
        if (c.already_idle) {
            ASSERT_TRUE(WaitUntil(
                [&] { return ReadFile(log_path()).find("mcu is already") != std::string::npos; }));
        } else {
            ASSERT_TRUE(WaitModeCommand(sent_before, SYS_MODE_IDLE));
        }
        ASSERT_TRUE(session.Type(c.key));
        EXPECT_TRUE(session.WaitFor(c.outcome)) << session.output();
        EXPECT_EQ(session.Wait(), 0) << session.output();
        EXPECT_NE(ReadFile(log_path()).find(c.logged), std::string::npos);
        EXPECT_EQ(McuMode(), c.mcu_mode);
    }
}

// The prompts under their real folder, on a tmpfs of this mount namespace only.
void InstallPrompts() {
    ASSERT_EQ(mount("tmpfs", "/opt", "tmpfs", 0, "size=16m"), 0) << strerror(errno);
    std::filesystem::create_directories(PROMPT_DIR);
    ASSERT_EQ(prompts::WritePrompts(PROMPT_DIR), static_cast<int>(prompts::PromptNames().size()));
}

// A shutdown command that only notes its arguments, first in PATH and bound over the system's.
void InstallShutdownStub(const TempDir &dir, const std::string &calls) {
    const std::string bin = dir.file("bin");
    ASSERT_TRUE(std::filesystem::create_directory(bin));
    const std::string stub = bin + "/shutdown";
    WriteFile(stub, "#!/bin/sh\necho \"$*\" >> " + calls + "\n");
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    for (const char *real : {"/sbin/shutdown", "/usr/sbin/shutdown", "/bin/shutdown"}) {
        if (access(real, F_OK) == 0) {
            ASSERT_TRUE(test_support::BindOver(stub, real)) << real << ": " << strerror(errno);
        }
    }
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
}

using test_support::Lines;

TEST_F(SysModeSim, ShutdownPlaysThePromptAndPowersOffUntilTheRunEnds) {
    MoveOnPackageIndices();
    // Private mount and PID namespaces: the power-off can reach nothing but the stub.
    const int status = RunInChild([&] {
        if (!test_support::EnterPrivateMountNamespace() || unshare(CLONE_NEWPID) != 0) {
            perror("namespaces");
            return 90;
        }
        const pid_t inside = fork();
        if (inside == 0) {
            // Its own scope: the folder must be gone before _exit, which runs no destructor.
            {
                TempDir dir;
                const std::string calls = dir.file("shutdown.calls");
                InstallShutdownStub(dir, calls);
                InstallPrompts();
                const std::string capture = dir.file("capture.raw");
                setenv("ALSA_CONFIG_PATH", MP_ALSA_CONFIG, 1);
                setenv("MP_SND_CAPTURE", capture.c_str(), 1);
                setenv("MP_SND_JOURNAL", dir.file("sound.journal").c_str(), 1);
                setenv("MP_SND_HOLD", dir.file("hold").c_str(), 1);
                if (!::testing::Test::HasFailure()) {
                    init_kv_pthread();
                    EXPECT_EQ(kv_pthread_create(&stPidItem_Audio), 0);
                    {
                        Robot robot(log_path());
                        Request request(SYS_MODE_SHUTDOWN, REASON_SHUTDOWN_COMMAND, 1);
                        // It goes round again until the run ends.
                        EXPECT_TRUE(WaitUntil([&] { return Lines(ReadFile(calls)).size() >= 2; }));
                        g_exit_process.store(1);
                        EXPECT_EQ(request.Result(), -1);
                        const FileLog &log = robot.log();
                        EXPECT_TRUE(log.Has("<N>: will be shutdown now\n"));
                        EXPECT_TRUE(log.Has("<N>: shutdown_fn:set g_eSysMode_AP=0x0\n"));
                        EXPECT_TRUE(log.Has("<N>: sent shutdown cmd acked,\nnow shutdown ap\n"));
                        EXPECT_TRUE(log.Has(":fail to set mode 0x6\n"));
                    }
                    kv_pthread_cancel(&stPidItem_Audio);
                    for (const std::string &line : Lines(ReadFile(calls))) {
                        EXPECT_EQ(line, "-h now");
                    }
                    const std::string raw = ReadFile(capture);
                    std::vector<int16_t> samples(raw.size() / 2);
                    memcpy(samples.data(), raw.data(), samples.size() * 2);
                    EXPECT_EQ(prompts::IdentifyPrompts(samples.data(), samples.size(),
                                                       prompts::PROMPT_CHANNELS),
                              std::vector<std::string>{"POWER_OFF.wav"});
                }
            }
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int inside_status = 0;
        if (inside < 0 || waitpid(inside, &inside_status, 0) != inside) {
            return 91;
        }
        return WIFEXITED(inside_status) ? WEXITSTATUS(inside_status)
                                        : 128 + WTERMSIG(inside_status);
    });
    EXPECT_EQ(status, 0) << "see the failures printed above (128 + n: ended by signal n)";
    int shutdowns = 0;
    for (const Payload &command : ModeCommands()) {
        shutdowns += command == ModeCommand(SYS_MODE_SHUTDOWN) ? 1 : 0;
    }
    EXPECT_GE(shutdowns, 2);
}

} // namespace
