// The random-package stress: what goes on the line, and an MCU that survives it.
#include "thread/ThreadRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include "codec.h"
#include "thread/console_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Captured {
    // The status stays -1 when no pseudo-terminal could be opened. A child killed by a signal is
    // stored as 128 plus the signal number.
    int status = -1;
    std::vector<Bytes> packages; // item bytes of each package, index item removed; the link's
                                 // own session openings left out
    std::vector<bool> requests;
};

// Runs sender in a child whose MCU link is a bare pseudo-terminal, and decodes every package
// it puts on the line.
Captured CaptureLine(const std::function<int()> &sender) {
    Captured got;
    int master = -1;
    int slave = -1;
    // Without a pty, got comes back with status -1 and no packages, so every test's status check
    // fails.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return got;
    }
    std::string slave_path = ttyname(slave);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        // The variable points the link at the slave before init_uart opens it; the child then runs
        // sender with the link open.
        setenv("MCU_PROBE_MCU_TTY", slave_path.c_str(), 1);
        if (init_uart() != 0) {
            // A link that fails to open ends the child with console_test::CHILD_NO_LINK, which the
            // status checks catch.
            _exit(console_test::CHILD_NO_LINK);
        }
        int status = sender();
        // Everything written has left the line before the link closes.
        tcdrain(slave);
        close_uart();
        _exit(status);
    }
    close(slave);
    mcu_codec::Decoder decoder;
    // Waits up to timeout_ms, reads at most 4096 bytes and feeds them byte by byte to the decoder.
    // It returns true only while bytes keep coming, so the drain loop below stops after 100 ms of
    // quiet.
    auto read_some = [&](int timeout_ms) {
        pollfd pfd = {.fd = master, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) {
            return false;
        }
        uint8_t buf[4096];
        ssize_t n = read(master, buf, sizeof(buf));
        for (ssize_t i = 0; i < n; i++) {
            if (decoder.push(buf[i])) {
                const uint8_t *pkg = decoder.package();
                // A request carries the session in front of its items.
                int skip = mcu_codec::PKG_INDEX_ITEM_LEN;
                // The size check makes sure the length byte lies inside the package before it is
                // read.
                if (decoder.size() > skip + 1 && pkg[skip] == COMM_SESSION_ID) {
                    skip += 2 + pkg[skip + 1];
                }
                got.packages.emplace_back(pkg + skip, pkg + decoder.size());
                got.requests.push_back(decoder.request() != 0);
            }
        }
        return n > 0;
    };
    int status = 0;
    // The budget counts 10 per loop rather than real time. After more than 6000 polls the child is
    // killed and reaped, and the kill shows up in the status.
    for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) != pid; waited_ms += 10) {
        if (waited_ms > 60000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        read_some(10);
    }
    // Bytes may still sit in the master buffer after the child exits, so reading goes on until a
    // 100 ms poll finds nothing.
    while (read_some(100)) {
    }
    close(master);
    got.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return got;
}

int SendRandomPackages() {
    for (int i = 0; i < 300; i++) {
        // Any failed send ends the child with status 1, which fails the status check.
        if (sent_random() < 0) {
            return 1;
        }
    }
    return 0;
}

TEST(RandomPackage, ShortUnacknowledgedAndFreeOfReservedBytes) {
    Captured got = CaptureLine(SendRandomPackages);
    ASSERT_EQ(got.status, 0);
    // Exactly one package per call; the link's own session packages were already dropped.
    ASSERT_EQ(got.packages.size(), 300u);
    size_t shortest = SIZE_MAX;
    size_t longest = 0;
    // Each package must be unacknowledged, 1 to 108 item bytes long and free of the three excluded
    // byte values.
    for (size_t i = 0; i < got.packages.size(); i++) {
        const Bytes &pkg = got.packages[i];
        EXPECT_FALSE(got.requests[i]) << "package " << i;
        EXPECT_GE(pkg.size(), 1u) << "package " << i;
        EXPECT_LE(pkg.size(), 108u) << "package " << i;
        for (uint8_t byte : pkg) {
            EXPECT_NE(byte, 0xD0) << "package " << i;
            EXPECT_NE(byte, 0xFF) << "package " << i;
            EXPECT_NE(byte, 0x00) << "package " << i;
        }
        shortest = std::min(shortest, pkg.size());
        longest = std::max(longest, pkg.size());
    }
    // Lengths spread over the whole range.
    EXPECT_LT(shortest, 10u);
    EXPECT_GT(longest, 100u);
}

TEST(RandomPackage, SameSequenceInEveryRun) {
    Captured first = CaptureLine(SendRandomPackages);
    // Two separate child processes must put identical item bytes on the line.
    Captured second = CaptureLine(SendRandomPackages);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(second.status, 0);
    ASSERT_EQ(first.packages.size(), 300u);
    EXPECT_TRUE(first.packages == second.packages);
}

TEST(StaticPackage, IsOneWellFormedItemList) {
    Captured got = CaptureLine([] { return sent_static() < 0 ? 1 : 0; });
    ASSERT_EQ(got.status, 0);
    ASSERT_EQ(got.packages.size(), 1u);
    Bytes items = got.packages[0];
    // The static package has 94 item bytes that must split into exactly 30 items.
    EXPECT_EQ(items.size(), 94u);
    uint8_t *cursor = items.data();
    int remaining = static_cast<int>(items.size());
    uint8_t *payload = nullptr;
    int len = 0;
    int count = 0;
    // get_next moves cursor and remaining past each item. Walking until it returns 0 or less with
    // remaining at 0 shows the last item ends at the buffer's end.
    while (get_next(&cursor, &remaining, &payload, &len) > 0) {
        count++;
    }
    EXPECT_EQ(remaining, 0) << "the list does not walk to its end";
    EXPECT_EQ(count, 30);
}

class RandomStressTest : public console_test::ConsoleTest {};

TEST_F(RandomStressTest, McuKeepsAnsweringAfterTenSecondsOfGarbage) {
    console_test::ConsoleRun run;
    run.console = &stPidItem_Random;
    // Once the stress ended, the MCU must still answer a question.
    run.after = [] {
        FwInfo_st fw{};
        // A failed version query returns 20, so WaitEnd sees a nonzero status and the test fails.
        return check_version(&fw) >= 0 ? 0 : 20;
    };
    StartConsole(run);
    // Waits for more than 100 journal items so the stress is surely running before the ten-second
    // run is timed.
    ASSERT_TRUE(sim_.wait_journal(
        [](const std::vector<sim_mcu::JournalItem> &journal) { return journal.size() > 100; },
        10000));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(term().Type("q"));
    EXPECT_EQ(WaitEnd(), 0) << term().output();
    EXPECT_EQ(sim_.control("ping"), "ok");
    std::string stats = sim_.control("stats?");
    // The spaces around the field make the match exact, so a count such as 10 does not pass as 0.
    EXPECT_NE(stats.find(" bad_frames=0 "), std::string::npos) << stats;
    // The journal's index lines count the packages that arrived whole.
    size_t packages = console_test::SplitPackages(sim_.journal()).size();
    // More than 1000 whole packages shows the stress really ran.
    EXPECT_GT(packages, 1000u) << stats;
}

} // namespace
