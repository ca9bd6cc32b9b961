// The MCU link against the simulated MCU: acknowledged sends with loss and delay, concurrent
// senders, a noisy line, a full receive buffer, the reader's blocking read.
#include "mcu_link_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using mcu_test::SimMcuLink;

// Whole milliseconds since the given time, truncated toward zero.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Reads the first four payload bytes in host byte order; the payload must hold at least four
// bytes.
uint32_t u32_of(const std::vector<uint8_t> &payload) {
    uint32_t v = 0;
    std::memcpy(&v, payload.data(), sizeof(v));
    return v;
}

// Finds "key=" in the space-separated stats line and returns the text up to the next space or the
// end, e.g. key tx_packages in "rx_packages=2 tx_packages=5" gives "5"; a missing key gives an
// empty string.
std::string stat(const std::string &stats, const std::string &key) {
    size_t at = stats.find(key + "=");
    if (at == std::string::npos) {
        return {};
    }
    at += key.size() + 1;
    // With no space after the value, find returns npos and substr takes the rest of the line.
    return stats.substr(at, stats.find(' ', at) - at);
}

class LinkTest : public SimMcuLink {
  protected:
    // Polls the simulated MCU's counters until key has the value.
    bool wait_stat(const std::string &key, const std::string &value) {
        // 200 polls 10 ms apart give the counter about two seconds.
        for (int i = 0; i < 200; ++i) {
            if (stat(control("stats?"), key) == value) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(LinkTest, AcknowledgedSendCompletesOnceThoughPackagesAreLostOrLate) {
    struct Case {
        const char *what;
        const char *setup;
    };
    const Case cases[] = {
        {"answered at once", "ping"},
        {"first package lost on the line", "drop rx 1"},
        {"first answer lost: the resend is answered, not executed", "drop answer 1"},
        {"answer later than one wait", "delay 150"},
    };
    start_reader();
    // Incremented per case so every case sends a distinct value; counting that value in the
    // journal then tells whether this case's command ran exactly once.
    uint32_t mask = 0x100;
    for (const Case &c : cases) {
        ASSERT_EQ(control(c.setup), "ok") << c.what;
        ++mask;
        EXPECT_EQ(sent_cmd(CMD_SET_DEBUG_ID, sizeof(mask), &mask, 1), 0) << c.what;
        ASSERT_EQ(control("delay 0"), "ok");
        // A late answer to a retransmission must not leak into the next case.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The journal lists every command the simulated MCU executed, so a resend that had been
        // executed again would show up here as a second entry.
        std::vector<sim_mcu::JournalItem> got = sim_.journal(CMD_SET_DEBUG_ID);
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_EQ(u32_of(got.back().payload), mask) << c.what;
        EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                [&](const auto &item) { return u32_of(item.payload) == mask; }),
                  1)
            << c.what;
    }
}

TEST_F(LinkTest, UnansweredSendGivesUpAfterItsRetriesWithTimeOut) {
    start_reader();
    ASSERT_EQ(control("silent 1"), "ok");
    uint32_t mask = 0x4;
    auto start = Clock::now();
    // The acknowledged call blocks through all its retries before it returns the time-out.
    EXPECT_EQ(sent_cmd(CMD_SET_DEBUG_ID, sizeof(mask), &mask, 1), ERR_TIME_OUT);
    long took = elapsed_ms(start);
    // Four transmissions 100 ms apart.
    EXPECT_GE(took, 390);
    EXPECT_LT(took, 5000);
    std::string stats = control("stats?");
    EXPECT_EQ(stat(stats, "retransmissions"), "3") << stats;
    // One journal entry despite four transmissions: the retransmissions were not executed again.
    EXPECT_EQ(sim_.journal(CMD_SET_DEBUG_ID).size(), 1u);
    EXPECT_EQ(deal_answer(0x33), ERR_PACKAGE_NOT_FOUND) << "nobody waits any more";
}

TEST_F(LinkTest, TwoThreadsSendingAThousandAcknowledgedCommandsEachLoseAndRepeatNothing) {
    start_reader();
    constexpr int PER_THREAD = 1000;
    std::atomic<int> failures{0};
    auto sender = [&](uint32_t thread_tag) {
        for (uint32_t i = 0; i < PER_THREAD; ++i) {
            // Thread tag in the upper 16 bits, counter in the lower, e.g. thread 2's fifth call
            // sends 0x00020004; the two threads thus send 2000 distinct values.
            uint32_t value = thread_tag << 16 | i;
            if (sent_cmd(CMD_SET_DEBUG_ID, sizeof(value), &value, 1) != 0) {
                ++failures;
            }
        }
    };
    std::thread a(sender, 1u);
    std::thread b(sender, 2u);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    std::map<uint32_t, int> seen;
    for (const sim_mcu::JournalItem &item : sim_.journal(CMD_SET_DEBUG_ID)) {
        ++seen[u32_of(item.payload)];
    }
    // 2000 distinct values each seen once means nothing was lost and nothing executed twice.
    EXPECT_EQ(seen.size(), 2u * PER_THREAD);
    for (const auto &[value, count] : seen) {
        ASSERT_EQ(count, 1) << std::hex << value;
        ASSERT_TRUE((value >> 16 == 1 || value >> 16 == 2) && (value & 0xFFFF) < PER_THREAD)
            << std::hex << value;
    }
}

TEST_F(LinkTest, AnswersOfAnotherSessionCompleteNothing) {
    start_reader();
    ASSERT_EQ(control("journal-index 1"), "ok");
    uint32_t mask = 0x4;
    ASSERT_EQ(sent_cmd(CMD_SET_DEBUG_ID, sizeof(mask), &mask, 1), 0);
    // With the index journal switched on, the single send leaves one index mark whose second
    // payload byte is the index that send used.
    std::vector<sim_mcu::JournalItem> marks = sim_.journal(COMM_PKGINDEXITEM_ID);
    ASSERT_EQ(marks.size(), 1u);
    const uint8_t last = marks[0].payload.at(1);
    // The following index wraps from 255 to 1, skipping 0: last 7 gives 8, last 255 gives 1.
    const unsigned next = last == 255 ? 1u : last + 1u;
    // The MCU executes the next command but its answers are lost; what comes instead is the
    // late answer of an earlier run to the same index.
    ASSERT_EQ(control("drop answer 4"), "ok");
    std::thread send(
        [&] { EXPECT_EQ(sent_cmd(CMD_SET_DEBUG_ID, sizeof(mask), &mask, 1), ERR_TIME_OUT); });
    // The first send left two entries, a command and its index mark, so four means the second
    // command has been executed under its index.
    ASSERT_TRUE(sim_.wait_journal([](const auto &j) { return j.size() == 4; }, 2000));
    char line[64];
    // The injected line carries the expected index in place of the two hex digits, so only its
    // session, not its index, can tell it apart.
    std::snprintf(line, sizeof(line), "send D101%02XD60478563412", next);
    EXPECT_EQ(control(line), "ok");
    send.join();
    // Two entries: one for each send, none for the injected answer.
    EXPECT_EQ(sim_.journal(CMD_SET_DEBUG_ID).size(), 2u) << "executed once, whatever came";
}

TEST_F(LinkTest, EmptyPackagesGoOutAndBadSizesAreRefused) {
    start_reader();
    // Flag 1 asks for an acknowledgement, flag 0 does not; with size 0 a null buffer is accepted
    // either way.
    EXPECT_EQ(sent_package(nullptr, 0, 1), 0) << "an empty package is answered like any other";
    EXPECT_EQ(sent_package(nullptr, 0, 0), 0);
    uint8_t item[2] = {CMD_GET_SN_ID, 0};
    EXPECT_EQ(sent_package(item, -1, 0), ERR_PARA);
    EXPECT_EQ(sent_package(nullptr, 2, 0), ERR_PARA);
    std::vector<uint8_t> huge(1021, 0);
    // 1021 bytes exceed the package limit and are refused before anything reaches the line.
    EXPECT_EQ(sent_package(huge.data(), static_cast<int>(huge.size()), 0), ERR_OVER_SIZE);
    // Two packages received means only the two empty ones went out; the refused calls sent
    // nothing.
    EXPECT_TRUE(wait_stat("rx_packages", "2")) << control("stats?");
    EXPECT_TRUE(sim_.journal().empty());
}

// No reader is started: neither send here waits for an answer.
TEST_F(LinkTest, PrebuiltFramesAndUnacknowledgedCommandsReachTheMcu) {
    const uint8_t items[] = {CMD_SET_LED_LEVEL_ID, 1, 0x2A};
    uint8_t framed[264];
    // src2package frames the items into a complete package that sent_raw writes unchanged.
    int n = src2package(items, sizeof(items), framed);
    ASSERT_GT(n, 0);
    EXPECT_EQ(sent_raw(framed, n), 0);
    const uint8_t level = 0x2B;
    EXPECT_EQ(sent_basic_cmd(CMD_SET_LED_LEVEL_ID, sizeof(level), &level), 0);
    ASSERT_TRUE(sim_.wait_journal([](const auto &j) { return j.size() == 2; }, 2000));
    std::vector<sim_mcu::JournalItem> got = sim_.journal(CMD_SET_LED_LEVEL_ID);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, std::vector<uint8_t>{0x2A});
    EXPECT_EQ(got[1].payload, std::vector<uint8_t>{0x2B});
}

TEST_F(LinkTest, PackagesAmidGarbageFromTheMcuAllArriveInOrder) {
    start_reader();
    constexpr int PACKAGES = 60;
    for (int i = 0; i < PACKAGES; ++i) {
        // Garbage lengths vary from 1 to 97 bytes, e.g. i = 20 gives 1 + 140 % 97 = 44.
        ASSERT_EQ(control("garbage " + std::to_string(1 + i * 7 % 97)), "ok");
        char hex[16];
        // The checks below expect each of these back as a RPT_CHARGING_CYCLE_ID item whose payload
        // is its index.
        std::snprintf(hex, sizeof(hex), "send 1201%02x", i);
        ASSERT_EQ(control(hex), "ok");
    }
    ASSERT_EQ(control("send 120100"), "ok"); // a last one after the last garbage
    // Waits up to 100 × 20 ms for all 61 items.
    for (int i = 0; i < 100 && items().size() < PACKAGES + 1u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<mcu_test::Item> got = items();
    ASSERT_EQ(got.size(), PACKAGES + 1u);
    for (int i = 0; i < PACKAGES; ++i) {
        EXPECT_EQ(got[i].id, RPT_CHARGING_CYCLE_ID);
        EXPECT_EQ(got[i].payload, std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
}

TEST_F(LinkTest, AFullReceiveBufferIsReportedAndWhatFitsStaysIntact) {
    // No reader: the MCU floods a ring that nobody empties.
    constexpr int FLOOD = 4000;
    // The reader is not started, so nothing drains the ring while the MCU writes.
    ASSERT_EQ(control("flood " + std::to_string(FLOOD)), "ok");
    bool full = false;
    // Polls the full flag for up to five seconds.
    for (int i = 0; i < 500 && !full; ++i) {
        full = isMcuMmapBufferFull() != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(full);
    // Let the rest of the flood reach the (full) ring.
    ASSERT_TRUE(wait_stat("tx_packages", std::to_string(FLOOD)));
    // Extra time for bytes already on the line after the MCU counted them as sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint8_t buf[4096];
    int kept = 0;
    int n;
    while ((n = get_package(buf, sizeof(buf))) > 0) {
        ++kept;
        // Each kept package is a 4-byte index item followed by a battery item of id, length and a
        // whole Bat_st, so a truncated or merged package fails here.
        ASSERT_EQ(n, 4 + 2 + static_cast<int>(sizeof(Bat_st)));
        ASSERT_EQ(buf[0], COMM_PKGINDEXITEM_ID);
        ASSERT_EQ(buf[4], RPT_BATTERY_INFO_ID);
        ASSERT_EQ(buf[5], sizeof(Bat_st));
    }
    EXPECT_GT(kept, 0);
    // Between 1 and 3999 kept: the ring filled and dropped the rest.
    EXPECT_LT(kept, FLOOD);
    // The flood may have overflowed the ring again after the first report; one more report
    // clears that, and then the flag stays clear.
    isMcuMmapBufferFull();
    EXPECT_EQ(isMcuMmapBufferFull(), 0) << "the report clears the flag";

    ASSERT_EQ(control("send 120155"), "ok");
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived; ++i) {
        // Each empty get_package waits about 20 ms, so 100 tries allow roughly two seconds.
        n = get_package(buf, sizeof(buf));
        // Seven bytes: the 4-byte index item plus id, length and one payload byte.
        arrived = n == 7 && buf[4] == RPT_CHARGING_CYCLE_ID && buf[6] == 0x55;
    }
    EXPECT_TRUE(arrived) << "the link works on once the ring has room";
    EXPECT_EQ(isMcuMmapBufferFull(), 0);
}

TEST_F(LinkTest, GetPackageWaitsAboutTwentyMillisecondsWhenNothingComes) {
    uint8_t buf[4096];
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        // An idle link returns 0 after its wait; five rounds show the wait happens on every call.
        EXPECT_EQ(get_package(buf, sizeof(buf)), 0);
        long took = elapsed_ms(start);
        EXPECT_GE(took, 19);
        EXPECT_LT(took, 1000);
    }
}

// Cancellation unwinds frames without their epilogues; AddressSanitizer would take their stale
// red zones for overflows when the thread's exit code reuses that stack.
void unpoison_unwound_stack() {
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void *lowest = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &lowest, &size);
    pthread_attr_destroy(&attr);
    char *here = static_cast<char *>(__builtin_frame_address(0));
    // Unpoisons from the stack's lowest address up to this frame, the part where the unwound
    // frames lay on a downward-growing stack.
    __asan_unpoison_memory_region(lowest, static_cast<size_t>(here - static_cast<char *>(lowest)));
#endif
}

// Spins in get_package until cancelled; with the line idle each call sits in its wait, where
// cancellation can land.
void *blocked_reader(void *) {
    try {
        uint8_t buf[4096];
        for (;;) {
            get_package(buf, sizeof(buf));
        }
    } catch (...) {
        unpoison_unwound_stack();
        // Cancellation unwinds as an exception that catch(...) also catches; it must be rethrown,
        // since swallowing it ends the process.
        throw;
    }
    return nullptr;
}

TEST_F(LinkTest, AReaderBlockedInGetPackageIsCancelled) {
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, blocked_reader, nullptr), 0);
    // 50 ms let the thread reach get_package before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(pthread_cancel(reader), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(reader, &result), 0);
    // PTHREAD_CANCELED shows the thread ended by cancellation from inside its get_package loop,
    // not some other way.
    EXPECT_EQ(result, PTHREAD_CANCELED);
}

TEST_F(LinkTest, McuPackagesThatAskForAnAnswerAreAnswered) {
    start_reader();
    // After "request 1" the MCU's packages ask for an answer, which the fixture's reader must
    // send.
    ASSERT_EQ(control("request 1"), "ok");
    ASSERT_EQ(control("send 120101"), "ok");
    EXPECT_TRUE(sim_.wait_journal(
        [](const std::vector<sim_mcu::JournalItem> &j) {
            return std::any_of(j.begin(), j.end(), [](const auto &item) {
                return item.id == COMM_ANSWER_ID && item.payload.size() == 1 &&
                       item.payload[0] != 0;
            });
        },
        2000));
}

// No fixture here, so the link is never opened; close_uart on it still returns 0.
TEST(LinkClosed, CallsOnAClosedLinkFailCleanly) {
    uint8_t buf[64];
    EXPECT_EQ(close_uart(), 0);
    EXPECT_EQ(sent_cmd(CMD_GET_SN_ID, 0, nullptr, 0), ERR_NO_INIT);
    EXPECT_EQ(sent_cmd(CMD_GET_SN_ID, 0, nullptr, 1), ERR_NO_INIT);
    EXPECT_EQ(sent_raw(buf, 4), ERR_NO_INIT);
    EXPECT_EQ(get_package(buf, sizeof(buf)), ERR_NO_INIT);
    FwInfo_st fw{};
    EXPECT_EQ(check_version(&fw), ERR_NO_INIT);
    EXPECT_EQ(check_mcu_mode(), ERR_NO_INIT);
}

TEST(OpenTty, RefusesWhatIsNotASerialPortOrNotALineSetting) {
    test_support::TempDir dir;
    test_support::WriteFile(dir.file("plain"), "x");
    EXPECT_EQ(open_tty(dir.file("absent").c_str(), 115200, 8, 'N', 1), ERR_TTY_OPEN);
    // A regular file opens but refuses terminal settings, which is what ERR_TTY_SET reports.
    EXPECT_EQ(open_tty(dir.file("plain").c_str(), 115200, 8, 'N', 1), ERR_TTY_SET);

    // A pseudo-terminal slave takes terminal settings like a serial port, so the cases below
    // differ only in their line values.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    struct Case {
        int baud;
        int bits;
        char parity;
        int stop;
        bool good;
    };
    // Accepted: the usual setting and 9600 with 7 bits, lowercase even parity and 2 stop bits;
    // refused: a nonstandard rate, 9 data bits, parity 'X' and 3 stop bits.
    const Case cases[] = {
        {115200, 8, 'N', 1, true},  {9600, 7, 'e', 2, true},    {12345, 8, 'N', 1, false},
        {115200, 9, 'N', 1, false}, {115200, 8, 'X', 1, false}, {115200, 8, 'N', 3, false},
    };
    for (const Case &c : cases) {
        int fd = open_tty(slave.c_str(), c.baud, c.bits, c.parity, c.stop);
        if (c.good) {
            EXPECT_GE(fd, 0) << c.baud;
            // Only a successful open returns a descriptor that needs closing.
            close(fd);
        } else {
            EXPECT_EQ(fd, ERR_TTY_SET) << c.baud << " " << c.bits << c.parity << c.stop;
        }
    }
    close(master);
}

} // namespace
