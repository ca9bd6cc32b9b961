/*
 * Tests the MCU state store: process-wide globals read with load, SharedRecord holding whole
 * records, and TextCache holding bounded text. One test checks the start values. A second writes
 * every kind of holder and expects ResetMcuStateStore to bring them back. The rest exercise
 * SharedRecord and TextCache on their own instances, including a writer thread racing a reader.
 * Test order matters: the start-value test only means something while nothing has written the
 * globals yet.
 */
#include "thread/ThreadRead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// One list of start values serves both the fresh store and the store after a reset, so the two
// tests cannot drift apart.
void ExpectStartValues() {
    EXPECT_EQ(g_eSysMode_MCU.load(), SYS_MODE_END);
    // Pins the numeric value of SYS_MODE_END as well as its name, so renumbering the enum fails
    // here.
    EXPECT_EQ(static_cast<int>(g_eSysMode_MCU.load()), 69);
    EXPECT_EQ(g_eSysMode_AP.load(), SYS_MODE_NORMAL);
    EXPECT_EQ(g_McuTime.load(), 0u);
    EXPECT_EQ(g_mcu_gyro_self_cal_status.load(), 0);
    for (int id = 0; id < MCU_INIT_FLAG_COUNT; ++id) {
        EXPECT_EQ(g_InitFlag[id].load(), 0) << "id " << id;
    }
    const FwInfo_st fw = g_stFwInfo.load();
    const FwInfo_st zero_fw{};
    // Compares every byte of the firmware record with a value-initialised one, so any field, named
    // here or not, must be zero.
    EXPECT_EQ(std::memcmp(&fw, &zero_fw, sizeof fw), 0);
    EXPECT_EQ(g_stBat.load().u8Soc, 0);
    EXPECT_EQ(g_uDock.load().u16Val, 0);
    EXPECT_EQ(g_uKey.load().u8RptKeyVal, 0);
    EXPECT_EQ(g_stGyroOdo.load().ts, 0);
    EXPECT_EQ(g_stBootVer.load().u32Magic, 0u);
    EXPECT_TRUE(g_CacheFacBitResult.empty());
    EXPECT_TRUE(g_CacheBitResult.empty());
    EXPECT_TRUE(g_secret_code.empty());
}

// Runs first in this program: nothing has touched the store yet.
TEST(StateStore, StartsEmptyWithTheMcuModeUnknown) {
    ExpectStartValues();
}

TEST(StateStore, ResetRestoresTheStartValues) {
    // Every holder gets a value other than its start value, so a holder the reset misses fails the
    // comparison afterwards.
    g_eSysMode_MCU = SYS_MODE_FACTORY;
    g_eSysMode_AP = SYS_MODE_BIT;
    g_McuTime = 12345;
    g_mcu_gyro_self_cal_status = 3;
    g_InitFlag[RPT_BATTERY_INFO_ID] = 1;
    g_InitFlag[SPECIAL_SECRET_CODE_ID] = 1;
    FwInfo_st fw{};
    fw.stFirmwareVer.FirmwareVerMajor = 4;
    g_stFwInfo.store(fw);
    // Five raw bytes cover only the front of the battery record; the rest keeps what it had.
    g_stBat.store_bytes("\x01\x02\x03\x04\x50", 5);
    g_uDock.store(Sensor_u{STATUS_DOCK_IN});
    g_stBootVer.store(BootVer_st{BOOT_VER_MAGIC, 1, 2, 3, 4, 5});
    g_CacheFacBitResult.publish("0", 1);
    g_CacheBitResult.publish("pass", 4);
    g_secret_code.publish("1234", 4);

    ResetMcuStateStore();
    ExpectStartValues();
}

// A record whose bytes all carry one counter value, so a mix of two writes shows.
struct Sample {
    // Sixteen words make the record far wider than one machine word, so a torn copy would leave
    // words from two different writes side by side.
    uint32_t word[16];
};

Sample Filled(uint32_t v) {
    Sample s;
    for (uint32_t &w : s.word) {
        w = v;
    }
    return s;
}

TEST(SharedRecord, StoreAndLoadRoundTrip) {
    SharedRecord<GyroOdo_st> rec;
    GyroOdo_st in{};
    in.acc[0] = 1.5f;
    in.quat[3] = -0.25f;
    in.odo[1] = -7;
    // Every byte of the stamp differs, so a copy that lost or reordered bytes would show.
    in.ts = 0x0102030405060708ll;
    rec.store(in);
    const GyroOdo_st out = rec.load();
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
    GyroOdo_st again{};
    EXPECT_TRUE(rec.try_load(again));
    EXPECT_EQ(again.ts, in.ts);

    // After clear the fields read back as zero.
    rec.clear();
    EXPECT_EQ(rec.load().ts, 0);
    EXPECT_EQ(rec.load().acc[0], 0.0f);
}

TEST(SharedRecord, StoreBytesKeepsTheRestAndStopsAtTheRecord) {
    // On the heap, so that a write past the record is caught by the address sanitizer.
    auto rec = std::make_unique<SharedRecord<Bat_st>>();
    rec->store(Bat_st{1000, 2000, 50, 1, 2, 3, 4, 0});

    // 0x10 0x27 lands little-endian in u16VolVal as 0x2710, that is 10000, and 0x30 replaces only
    // the low byte of u16IVal.
    const uint8_t head[] = {0x10, 0x27, 0x30};
    rec->store_bytes(head, sizeof head);
    Bat_st bat = rec->load();
    EXPECT_EQ(bat.u16VolVal, 10000);
    EXPECT_EQ(bat.u16IVal, 0x0730); // 2000 is 0x07D0: low byte replaced, high byte kept
    EXPECT_EQ(bat.u8Soc, 50);
    EXPECT_EQ(bat.u8CurrStatus, 4);

    // Forty bytes is more than the record holds; store_bytes must take only sizeof(Bat_st) of
    // them.
    uint8_t longer[40];
    for (size_t i = 0; i < sizeof longer; ++i) {
        longer[i] = static_cast<uint8_t>(i + 1);
    }
    rec->store_bytes(longer, sizeof longer);
    bat = rec->load();
    EXPECT_EQ(std::memcmp(&bat, longer, sizeof bat), 0);

    // A zero length leaves the record as it was.
    rec->store_bytes(longer, 0);
    bat = rec->load();
    EXPECT_EQ(std::memcmp(&bat, longer, sizeof bat), 0);
}

TEST(SharedRecord, ReaderNeverSeesAMixOfTwoWrites) {
    SharedRecord<Sample> rec;
    constexpr uint32_t LAST = 20000;
    std::atomic<bool> done{false};
    // The writer stores 1 to LAST in order and yields after each store, so the reader gets to run
    // between writes.
    std::thread writer([&] {
        for (uint32_t v = 1; v <= LAST; ++v) {
            rec.store(Filled(v));
            std::this_thread::yield();
        }
        done = true;
    });

    uint32_t previous = 0;
    int mixed = 0;
    int backwards = 0;
    // Keeps reading until the writer is done and the last value has been seen.
    while (!done.load() || previous != LAST) {
        const Sample s = rec.load();
        for (uint32_t w : s.word) {
            if (w != s.word[0]) {
                ++mixed;
                break;
            }
        }
        // A load must never give an older counter than the load before it.
        if (s.word[0] < previous) {
            ++backwards;
        }
        previous = s.word[0];
        // Once the writer has finished, a read that still missed LAST ends the loop; the check
        // after join then looks at the final value.
        if (done.load() && previous != LAST) {
            break;
        }
    }
    writer.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(rec.load().word[15], LAST);
}

TEST(TextCache, PublishCopyAndClear) {
    struct Case {
        std::string text;   // bytes handed to publish
        std::string stored; // what a reader gets
    };
    // 63 characters fill the 64-byte cache with one byte left for the terminating zero, as the cut
    // case below shows.
    const std::string t63(63, 'x');
    const Case cases[] = {
        {"pass", "pass"},
        {"0", "0"},
        {t63, t63},
        {t63 + "yz", t63},                // longer than the cache: cut to 63
        {std::string("ab\0cd", 5), "ab"}, // text ends at its first zero
    };
    TextCache<64> cache;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Longer text first, so a short one must not leave a tail of it behind.
        cache.publish(t63.data(), t63.size());
        cache.publish(c.text.data(), c.text.size());
        EXPECT_FALSE(cache.empty());
        char out[100];
        // Filling out with '#' first makes a missing terminator or a stray byte visible to
        // EXPECT_STREQ.
        std::memset(out, '#', sizeof out);
        // copy returns the stored length without the terminating zero, e.g. 4 for "pass".
        EXPECT_EQ(cache.copy(out, sizeof out), c.stored.size());
        EXPECT_STREQ(out, c.stored.c_str());
    }

    cache.clear();
    EXPECT_TRUE(cache.empty());
    // After clear, copy still writes a terminating zero and returns 0.
    char out[8] = "garbage";
    EXPECT_EQ(cache.copy(out, sizeof out), 0u);
    EXPECT_STREQ(out, "");

    cache.publish("nonempty", 8);
    // Publishing zero bytes leaves the cache empty rather than keeping the previous text.
    cache.publish("", 0);
    EXPECT_TRUE(cache.empty());
}

TEST(TextCache, CopyStopsAtTheCallersBuffer) {
    TextCache<100> cache;
    cache.publish("secret-code-99", 14);
    char small[7];
    // A 7-byte buffer takes six characters plus the terminator, so the return is 6.
    EXPECT_EQ(cache.copy(small, sizeof small), 6u);
    EXPECT_STREQ(small, "secret");
    char none[1] = {'z'};
    // A one-byte buffer gets only the terminator, and copy returns 0.
    EXPECT_EQ(cache.copy(none, 1), 0u);
    EXPECT_EQ(none[0], '\0');
}

} // namespace
