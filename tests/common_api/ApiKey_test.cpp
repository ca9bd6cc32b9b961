// Each test runs the key reader in a child at a pseudo-terminal and types on the master side.
#include "common_api/ApiKey.h"

#include "support/pty_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

using test_support::PtySession;

// The child's report to the test, unbuffered.
#define SAY(...) dprintf(STDOUT_FILENO, __VA_ARGS__)

// Returns the milliseconds between since and now on the monotonic clock. The nanosecond difference
// may be negative and is absorbed by the seconds term: since 1.9 s and now 2.1 s give 1000 +
// (-800) = 200.
long ElapsedMs(const timespec &since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Collects count non-zero keys from GetPressedKey(20) polls, giving up after about 10 s.
std::string PollKeys(size_t count) {
    std::string keys;
    // A poll that returns 0 is taken as a timeout and skipped, so a typed zero byte can never be
    // collected here.
    for (int i = 0; i < 500 && keys.size() < count; i++) {
        char c = GetPressedKey(20);
        if (c != 0) {
            keys += c;
        }
    }
    return keys;
}

TEST(GetPressedKey, ReturnsAKeyAtOnceWithoutEchoOrEnter) {
    PtySession session([] {
        GetPressedKey(0); // switches to raw mode
        SAY("READY\n");
        char c = GetPressedKey(10000);
        // A timeout prints KEY=0, so the exact output comparison in the parent fails instead of
        // waiting for a key that never comes.
        SAY("KEY=%c\n", c != 0 ? c : '0');
        ExitTerminal();
        return 0;
    });
    ASSERT_TRUE(session.started());
    // The child's "\n" reaches the master side as "\r\n", which is why every expected report ends
    // that way.
    ASSERT_TRUE(session.WaitFor("READY\r\n")) << session.output();
    ASSERT_TRUE(session.Type("x"));
    // Waits only for the prefix. The exact comparison after Wait checks the key itself, its line
    // end, and that no echo appeared.
    EXPECT_TRUE(session.WaitFor("KEY=")) << session.output();
    EXPECT_EQ(session.Wait(), 0);
    // Nothing, not even the echoed key, comes between the two reports.
    EXPECT_EQ(session.output(), "READY\r\nKEY=x\r\n");
}

TEST(GetPressedKey, TimeoutReturnsZeroAndConsumesNothing) {
    PtySession session([] {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        // Here raw mode is not set up first. A 300 ms poll with no input must return 0: exit 1
        // means a key arrived, and exit 2 means the call returned well before its timeout.
        if (GetPressedKey(300) != 0) {
            return 1;
        }
        if (ElapsedMs(start) < 250) {
            SAY("returned after %ld ms\n", ElapsedMs(start));
            return 2;
        }
        // POLLING tells the parent to type. The key arrives while 20 ms polls keep timing out, and
        // PollKeys must still receive it.
        SAY("POLLING\n");
        // Typed while the short polls keep timing out.
        SAY("KEYS=%s\n", PollKeys(1).c_str());
        return 0;
    });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitFor("POLLING\r\n")) << session.output();
    ASSERT_TRUE(session.Type("k"));
    EXPECT_EQ(session.Wait(), 0) << session.output();
    EXPECT_NE(session.output().find("KEYS=k\r\n"), std::string::npos) << session.output();
}

TEST(GetPressedKey, DeliversAMultiByteKeyOneByteAtATime) {
    PtySession session([] {
        GetPressedKey(0);
        SAY("READY\n");
        // The three bytes written in one go must come back as three separate keys, in order.
        // "LOST" covers both a dropped byte and a changed sequence.
        std::string keys = PollKeys(3);
        SAY("%s\n", keys == "\x1b[A" ? "ARROW" : "LOST");
        return 0;
    });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitFor("READY\r\n")) << session.output();
    ASSERT_TRUE(session.Type("\x1b[A")); // arrow up, written at once
    EXPECT_EQ(session.Wait(), 0);
    EXPECT_NE(session.output().find("ARROW"), std::string::npos) << session.output();
}

TEST(GetPressedKey, CtrlCStillRaisesSigint) {
    PtySession session([] {
        GetPressedKey(0);
        SAY("READY\n");
        // Ten 1 s polls give the signal about 10 s to arrive. Any key returned, including byte 3
        // itself, means Ctrl-C reached the reader as data, and the child exits 1.
        for (int i = 0; i < 10; i++) {
            char c = GetPressedKey(1000);
            if (c != 0) {
                SAY("KEY=%d\n", c);
                return 1;
            }
        }
        return 2;
    });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitFor("READY\r\n")) << session.output();
    ASSERT_TRUE(session.Type("\x03"));
    // The child is expected to end by SIGINT, seen as 128 + SIGINT, rather than by returning 1 or
    // 2.
    EXPECT_EQ(session.Wait(), 128 + SIGINT) << session.output();
}

// The settings count as equal only when all NCCS control characters, the four flag words and both
// speeds match.
bool SameSettings(const termios &a, const termios &b) {
    for (int i = 0; i < NCCS; i++) {
        if (a.c_cc[i] != b.c_cc[i]) {
            return false;
        }
    }
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

int CheckRawModeAndRestore() {
    // Settings a plain default restore would not reproduce.
    termios found{};
    tcgetattr(STDIN_FILENO, &found);
    found.c_cc[VTIME] = 3;
    found.c_lflag &= ~ECHOCTL;
    found.c_lflag |= NOFLSH;
    tcsetattr(STDIN_FILENO, TCSANOW, &found);
    // Reads the settings back, so found holds what the terminal actually applied rather than what
    // was requested.
    tcgetattr(STDIN_FILENO, &found);

    termios now{};
    ExitTerminal(); // before any InitTerminal
    tcgetattr(STDIN_FILENO, &now);
    // Only settings saved by InitTerminal may be restored. Without them, ExitTerminal must leave
    // VTIME 3 and the changed ECHOCTL and NOFLSH bits as they are.
    if (!SameSettings(now, found)) {
        SAY("ExitTerminal without InitTerminal changed the settings\n");
        return 1;
    }

    InitTerminal();
    termios raw{};
    tcgetattr(STDIN_FILENO, &raw);
    // Raw mode must clear exactly these local flags and set VMIN to 1. Everything else found must
    // be kept, including VTIME 3, while ISIG must stay on so that Ctrl-C still raises a signal.
    const tcflag_t cleared = ICANON | ECHO | ECHOE | ECHOK | ECHONL;
    termios expected = found;
    expected.c_lflag &= ~cleared;
    expected.c_cc[VMIN] = 1;
    if (!SameSettings(raw, expected) || (raw.c_lflag & ISIG) == 0) {
        SAY("raw mode lflag=%#o vmin=%d vtime=%d\n", raw.c_lflag, raw.c_cc[VMIN], raw.c_cc[VTIME]);
        return 2;
    }

    ExitTerminal();
    tcgetattr(STDIN_FILENO, &now);
    if (!SameSettings(now, found)) {
        SAY("ExitTerminal did not restore the settings found\n");
        return 3;
    }

    // A second ExitTerminal must leave later changes alone.
    termios changed = found;
    // VTIME 5 marks a change made after the restore. A second ExitTerminal that applied its saved
    // copy again would bring VTIME back to 3.
    changed.c_cc[VTIME] = 5;
    tcsetattr(STDIN_FILENO, TCSANOW, &changed);
    tcgetattr(STDIN_FILENO, &changed);
    ExitTerminal();
    tcgetattr(STDIN_FILENO, &now);
    if (!SameSettings(now, changed)) {
        SAY("a second ExitTerminal changed the settings\n");
        return 4;
    }
    return 0;
}

TEST(ExitTerminal, RestoresExactlyTheSettingsFoundAndOnlyOnce) {
    // Runs in a child on a pseudo-terminal, so the terminal changes made by the check never touch
    // the test process's own terminal.
    PtySession session(CheckRawModeAndRestore);
    ASSERT_TRUE(session.started());
    EXPECT_EQ(session.Wait(), 0) << session.output();
}

} // namespace
