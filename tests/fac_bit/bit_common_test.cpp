// The operator services of the BIT sequences that need no robot: key waits, the consumed key,
// the wrong-mode hold and the prompt ids without a sound.

#include "fac_bit/bit/common/bit_common.h"

#include "common_api/ApiPthread.h"
#include "thread/ThreadRead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

class BitCommonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetMcuStateStore();
        g_exit_process.store(0);
        bit_clear_key();
    }
    void TearDown() override { g_exit_process.store(0); }

    // A new key event as the report reader stores it: each one with the next index.
    void Press(int value) {
        Key_u key{};
        key.stKey.b6Val = static_cast<uint8_t>(value);
        key.stKey.b2Index = static_cast<uint8_t>(++index_ & 0x3);
        g_uKey.store(key);
        g_KeyEventCount.fetch_add(1, std::memory_order_release);
    }

    int index_ = 0;
};

TEST_F(BitCommonTest, WaitKeyReturnsKeysButNotKeyDownEvents) {
    struct Case {
        int pending;
        int expected;
    } cases[] = {
        {KEY_NONE, 0},
        {START_STOP_DOWN, 0},
        {DOCK_BACK_DOWN, 0},
        {START_STOP_SHORT, START_STOP_SHORT},
        {START_STOP_LONG, START_STOP_LONG},
        {DOCK_BACK_SHORT, DOCK_BACK_SHORT},
        {DOCK_BACK_LONG, DOCK_BACK_LONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pending);
        Press(c.pending);
        EXPECT_EQ(wait_key_ms(50), c.expected);
        // A returned key stays pending.
        EXPECT_EQ(bit_key_value(), c.pending);
    }
}

TEST_F(BitCommonTest, ClearedKeyStaysClearedUntilANewEvent) {
    Press(DOCK_BACK_SHORT);
    bit_clear_key();
    EXPECT_EQ(bit_key_value(), KEY_NONE);
    EXPECT_EQ(wait_key_ms(30), 0);
    // The same key pressed again is a new event.
    Press(DOCK_BACK_SHORT);
    EXPECT_EQ(wait_key_ms(30), DOCK_BACK_SHORT);
}

TEST_F(BitCommonTest, FourEventsAfterAClearEndingInTheClearedByteAreANewPress) {
    // The 2-bit index comes round again after four events: START_STOP then DOCK_BACK pressed
    // once each, after a cleared DOCK_BACK_SHORT, ends on the very byte that was cleared.
    Press(DOCK_BACK_SHORT);
    bit_clear_key();
    for (int value : {START_STOP_DOWN, START_STOP_SHORT, DOCK_BACK_DOWN, DOCK_BACK_SHORT}) {
        Press(value);
    }
    EXPECT_EQ(wait_key_ms(30), DOCK_BACK_SHORT);
}

TEST_F(BitCommonTest, KeyArrivingDuringTheWaitEndsIt) {
    std::thread presser([this] {
        std::this_thread::sleep_for(50ms);
        Press(START_STOP_SHORT);
    });
    EXPECT_EQ(wait_key_ms(10000), START_STOP_SHORT);
    presser.join();
}

TEST_F(BitCommonTest, WaitKeyGivesMinusOneWhenTheRunEnds) {
    g_exit_process.store(1);
    EXPECT_EQ(wait_key_ms(10000), -1);
}

TEST_F(BitCommonTest, SysModeCheckHoldsAWrongModeUntilTheRunEnds) {
    g_eSysMode_MCU.store(SYS_MODE_NORMAL);
    std::atomic<bool> returned{false};
    std::thread checker([&returned] {
        SysModeCheck(SYS_MODE_AUTO_BIT);
        returned.store(true);
    });
    // Short keys replay the prompt but never let it go on.
    Press(DOCK_BACK_SHORT);
    std::this_thread::sleep_for(100ms);
    Press(START_STOP_SHORT);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load());
    // The keys were consumed by the replays.
    EXPECT_EQ(bit_key_value(), KEY_NONE);
    g_exit_process.store(1);
    checker.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(BitCommonTest, PlaySoundRefusesIdsWithoutASound) {
    EXPECT_EQ(play_sound(SOUND_NEXT_OR_EXIT, nullptr), -1);
    EXPECT_EQ(play_sound(static_cast<SoundType_e>(14), nullptr), -1);
    EXPECT_EQ(play_sound(static_cast<SoundType_e>(-1), nullptr), -1);
    // A caller's prompt without a name plays nothing but is no error.
    EXPECT_EQ(play_sound(SOUND_WAIT_PLAY_OVER, nullptr), 0);
    EXPECT_EQ(play_sound(SOUND_NO_WAIT, ""), 0);
}

} // namespace
