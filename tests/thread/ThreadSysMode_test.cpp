// The mode controller's request handling that needs no MCU: the queue, invalid modes, requests
// without a reply, the end of the controller and the reason texts.
#include "thread/ThreadSysMode.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiPthread.h"
#include "support/test_support.h"
#include "sysmode_test_util.h"
#include "thread/ThreadRead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

using sysmode_test::FileLog;
using sysmode_test::SetSysMode;
using sysmode_test::WaitUntil;
using test_support::ReadFile;
using test_support::TempDir;

// Messages waiting in the queues this process last sent to.
int MessagesSentByThisProcess() {
    // Reads the kernel's table of System V message queues: after a header line, each row is one
    // queue, with its message count in the fifth column and the PID of its last sender in the
    // sixth.
    std::istringstream lines(ReadFile("/proc/sysvipc/msg"));
    std::string line;
    std::getline(lines, line); // header
    int messages = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, perms = 0, cbytes = 0, qnum = 0, lspid = 0;
        // A row that fails to parse, or whose last sender is another process, adds nothing. For
        // example, a queue holding 2 messages last written by this PID adds 2.
        if (fields >> key >> id >> perms >> cbytes >> qnum >> lspid && lspid == getpid()) {
            messages += static_cast<int>(qnum);
        }
    }
    return messages;
}

// Each test begins with no exit request and a reset MCU state store. TearDown cancels the
// controller only when Start ran and Stop has not, so a test that already called Stop is not
// cancelled a second time.
class SysModeController : public ::testing::Test {
  protected:
    void SetUp() override {
        g_exit_process.store(0);
        ResetMcuStateStore();
        init_kv_pthread();
    }
    void TearDown() override {
        if (started_) {
            Stop();
        }
        g_exit_process.store(0);
    }

    // The MCU's reported mode is stored before the thread starts because the controller answers a
    // request for that mode without sending a command. The wait for READY keeps requests from
    // being sent before the thread serves its queue.
    void Start(SysMode_e mcu_mode) {
        g_eSysMode_MCU.store(mcu_mode);
        ASSERT_EQ(kv_pthread_create(&stPidItem_SysMode), 0);
        started_ = true;
        ASSERT_TRUE(
            WaitUntil([] { return stPidItem_SysMode.Status.load() == PthreadStatus_READY; }));
    }
    void Stop() {
        EXPECT_EQ(kv_pthread_cancel(&stPidItem_SysMode), 0);
        started_ = false;
    }

    // dir_ is declared before log_, so the folder exists when log_ is built from its path.
    TempDir dir_;
    FileLog log_{dir_.file("main.log")};

  private:
    bool started_ = false;
};

TEST_F(SysModeController, RefusesRequestsWhileItsQueueIsMissing) {
    // Without Start the controller's queue is absent, so both the replying request and the one
    // without reply return -1 at once.
    EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 1), -1);
    EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 0), -1);
    EXPECT_TRUE(log_.Has("<E>: set_sysmode:sysmode has not init\n"));

    // A body started without its queue ends at once.
    EXPECT_EQ(thr_sysmode_fn(), -1);
    // Calling the body directly, without the registry, still records INIT_ERROR in its registry
    // entry.
    EXPECT_EQ(stPidItem_SysMode.Status.load(), PthreadStatus_INIT_ERROR);
}

TEST_F(SysModeController, AnswersTheModeTheMcuAlreadyReportsWithoutTheLink) {
    // The link is closed: any MCU command would fail the request.
    Start(SYS_MODE_IDLE);
    EXPECT_EQ(SetSysMode(SYS_MODE_IDLE, REASON_SINGLE_TEST, 1), 0);
    EXPECT_TRUE(log_.Has("mcu is already 0x1 mode\n"));
    EXPECT_TRUE(log_.Has("<N>: \tReason: single test\n"));
}

TEST_F(SysModeController, AnInvalidModeFailsAndEndsTheController) {
    const SysMode_e invalid[] = {SYS_MODE_BIT, SYS_MODE_AUTO_BIT, SYS_MODE_PWRON_STARTKEY_ONLY,
                                 SYS_MODE_RESET_WDT_ONLY};
    // Each invalid mode ends the controller, so every pass calls Start again, and Stop at the end
    // of the pass clears started_ before the next Start.
    for (SysMode_e mode : invalid) {
        SCOPED_TRACE(mode);
        Start(SYS_MODE_NORMAL);
        EXPECT_EQ(SetSysMode(mode, REASON_SINGLE_TEST, 1), -1);
        char text[64];
        snprintf(text, sizeof(text), ":invalid args:0x%x\n", mode);
        EXPECT_TRUE(log_.Has(text));
        snprintf(text, sizeof(text), ":fail to set mode 0x%x\n", mode);
        EXPECT_TRUE(log_.Has(text));

        // Nothing serves later requests: they fail instead of waiting, even for the mode the
        // controller would have answered at once.
        EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 1), -1);
        EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 0), -1);
        EXPECT_TRUE(log_.Has(":sysmode thread has exited\n"));
        Stop();
    }
}

TEST_F(SysModeController, ARequestWithoutReplyGetsNoneAndTheControllerGoesOn) {
    Start(SYS_MODE_NORMAL);
    // With reply flag 0 the request returns 0 at once, even though mode 0x3 is invalid and the
    // controller will reject it.
    EXPECT_EQ(SetSysMode(SYS_MODE_BIT, REASON_SINGLE_TEST, 0), 0);
    ASSERT_TRUE(log_.WaitFor(":invalid args:0x3\n"));
    // Back at its queue: a reply would be sent before that.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string text = log_.Text();
        return text.find("task wait...", text.find(":invalid args:0x3\n")) != std::string::npos;
    }));
    // The controller thread shares this PID, so a reply it had sent would still sit in a queue
    // counted here.
    EXPECT_EQ(MessagesSentByThisProcess(), 0);
    EXPECT_FALSE(log_.Has("fail to set mode"));

    // The controller still serves after the rejected request: normal mode, already reported, is
    // answered with 0.
    EXPECT_EQ(SetSysMode(SYS_MODE_NORMAL, REASON_SINGLE_TEST, 1), 0);
}

// Each reason adds exactly one log line. Dock wake-up and the out-of-range values 11 and -1 all
// give the error-level Unknown line.
TEST(PrintSysModeReason, NamesEachReasonAndCallsTheRestUnknown) {
    TempDir dir;
    FileLog log(dir.file("main.log"));
    struct Case {
        int reason;
        const char *line;
    };
    const Case cases[] = {
        {REASON_SINGLE_TEST, "<N>: \tReason: single test\n"},
        {REASON_TEST_IDLE, "<N>: \tReason: test idle\n"},
        {REASON_SHUTDOWN_KEY, "<N>: \tReason: shutdown key\n"},
        {REASON_SHUTDOWN_COMMAND, "<N>: \tReason: shutdown command\n"},
        {REASON_SHUTDOWN_BIT_FAC, "<N>: \tReason: shutdown bit fac\n"},
        {REASON_SHUTDOWN_LOWPOWER, "<N>: \tReason: shutdown lowpower\n"},
        {REASON_WAKEUP_KEY, "<N>: \tReason: wakeup key\n"},
        {REASON_WAKEUP_DOCK, "<E>: \tReason: Unknown\n"},
        {REASON_WAKEUP_NET, "<N>: \tReason: wakeup net\n"},
        {REASON_MCU_BOOTUP, "<N>: \tReason: mcu bootup\n"},
        {REASON_FAC_BIT, "<N>: \tReason: fac bit test\n"},
        {11, "<E>: \tReason: Unknown\n"},
        {-1, "<E>: \tReason: Unknown\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The log's size is taken before each call, so the substring compared afterwards holds
        // only the line that call appended.
        const size_t before = log.Text().size();
        PrintSysModeReason(static_cast<SysModeReason_e>(c.reason));
        EXPECT_EQ(log.Text().substr(before), c.line);
    }
}

} // namespace
