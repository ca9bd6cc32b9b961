#include "swd/flash.h"

#include "swd/DoSwd.h"
#include "swd/gpio_contrl.h"
#include "swd/hal.h"
#include "swd/sim_swd_target.h"
#include "swd/swd.h"
#include "swd/swd_capture.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using swd_sim::Chip;
using swd_sim::SimSwdTarget;
using swd_test::Capture;
using swd_test::Contains;
using swd_test::Outcome;

constexpr uint32_t kSram = 0x20000000;

std::vector<uint8_t> Image(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (auto &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

const char *Name(Chip chip) {
    switch (chip) {
    case Chip::Stm32:
        return "stm32";
    case Chip::Gd32:
        return "gd32";
    default:
        return "other";
    }
}

// --- Memory and flash operations on a connected, halted target -------------------------------

class FlashOps : public testing::Test {
  protected:
    void Open(SimSwdTarget &sim) {
        sim.Install();
        ASSERT_EQ(swd_gpio_init(), 0);
        swdclk = gd32_SWCLK;
        ASSERT_EQ(SWD_Connect(), SWD_RESP_OK);
        uint32_t power = DP_CTRLSTAT_POWERUP;
        ASSERT_EQ(SWD_DAP_Move(0, DP_CTRLSTAT_WR, &power), SWD_RESP_OK);
        ASSERT_EQ(connect_and_halt_core(), 0);
        ASSERT_TRUE(sim.CoreHalted());
    }
    void TearDown() override { swd_gpio_exit(); }
};

TEST_F(FlashOps, MakerCodeComesFromTheRomTable) {
    const struct {
        Chip chip;
        uint32_t code;
    } cases[] = {{Chip::Stm32, 0x041}, {Chip::Gd32, 0x7A3}, {Chip::OtherMaker, 0x477}};
    for (const auto &c : cases) {
        SimSwdTarget sim(c.chip);
        Open(sim);
        EXPECT_EQ(Get_JTAG_ID(), c.code) << Name(c.chip);
        swd_gpio_exit();
    }
}

TEST_F(FlashOps, SequentialAccessRoundTripsWordsHalfWordsAndCoreRegisters) {
    SimSwdTarget sim(Chip::Stm32);
    Open(sim);

    // More than one read burst, inside one 4 KiB block.
    std::vector<uint32_t> words(600);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<uint32_t>(i * 0x01010101u) ^ 0x5A5A0000u;
    }
    ASSERT_EQ(write_sequential_words(kSram, words.size(), words.data()), 0);
    std::vector<uint32_t> back(words.size());
    ASSERT_EQ(read_sequential_words(kSram, back.size(), back.data()), 0);
    EXPECT_EQ(back, words);

    // Half-words land in the lanes of their address and leave their neighbours alone.
    const uint32_t halves[3] = {0xBEEF0000, 0x0000CAFE, 0x12340000};
    ASSERT_EQ(write_sequential_halfword(kSram + 2, 3, halves), 0);
    uint32_t got[2] = {};
    ASSERT_EQ(read_sequential_words(kSram, 2, got), 0);
    EXPECT_EQ(got[0], 0xBEEF0000u | (words[0] & 0xFFFF));
    EXPECT_EQ(got[1], 0x1234CAFEu);
    uint32_t lanes[2] = {};
    ASSERT_EQ(read_sequential_halfword(kSram + 2, 2, lanes), 0);
    EXPECT_EQ(lanes[0] >> 16, 0xBEEFu);
    EXPECT_EQ(lanes[1] & 0xFFFF, 0xCAFEu);

    ASSERT_EQ(swd_write_core_register(3, 0x12345678), 0);
    uint32_t r3 = 0;
    ASSERT_EQ(swd_read_core_register(3, &r3), 0);
    EXPECT_EQ(r3, 0x12345678u);

    EXPECT_EQ(read_sequential_words(0x60000000, 1, got), ERROR_READSEQWORD);
    EXPECT_EQ(sim.stats().contention, 0u);
    EXPECT_EQ(sim.stats().write_parity_errors, 0u);
}

TEST_F(FlashOps, ProgrammingALockedOrUnerasedFlashFails) {
    const struct {
        const char *name;
        bool unlock;
        std::string payload;
        int rc;
    } cases[] = {
        {"locked", false, "fail,ProgramError-14;\n", ERROR_PROGFLASH},
        {"not erased", true, "fail,not_equal0;\n", ERROR_FLASHCMP},
    };
    const std::vector<uint8_t> image = Image(64, 7);
    ASSERT_NE(image[0], 0x3C);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimSwdTarget sim(Chip::Stm32);
        std::fill(sim.flash().begin(), sim.flash().end(), 0x3C);
        Open(sim);
        swdclk = stm32_SWCLK;
        eDevId = STM32_ID;
        flash_prog_word = stm32_flash_program_word;
        if (c.unlock) {
            ASSERT_EQ(flash_unlock(), 0);
        }
        Outcome out = Capture([&] { return programming_flash(image.data(), image.size()); });
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.stdout_text, c.payload);
        EXPECT_EQ(out.command_log, "Result |\t" + c.payload);
        if (c.unlock) {
            EXPECT_EQ(flash_get_bank1_status(), FLASH_ERROR_PG);
        } else {
            // The refused write shows as FAULT on the next access, the word's second TAR.
            EXPECT_TRUE(Contains(out.main_log, "[flash_program_word]:3 error:132\n"));
        }
        EXPECT_EQ(sim.flash()[0], 0x3C);
        swd_gpio_exit();
    }
}

// --- Whole runs ------------------------------------------------------------------------------

class SwdRun : public testing::Test {
  protected:
    Outcome Run(SimSwdTarget &sim, const std::vector<uint8_t> &image) {
        std::string path = dir_.file("mcu.bin");
        test_support::WriteFile(path, std::string(image.begin(), image.end()));
        sim.Install();
        return Capture([&] { return Do_Swd(path.c_str()); });
    }

    static void ExpectProgrammed(const SimSwdTarget &sim, const std::vector<uint8_t> &image) {
        const std::vector<uint8_t> &flash = sim.flash();
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(),
                                [](uint8_t b) { return b == 0xFF; }));
    }

    static void ExpectCleanWire(const SimSwdTarget &sim) {
        EXPECT_EQ(sim.stats().contention, 0u);
        EXPECT_EQ(sim.stats().write_parity_errors, 0u);
        EXPECT_EQ(sim.stats().acks_fault, 0u);
        EXPECT_EQ(sim.stats().bus_errors, 0u);
    }

    test_support::TempDir dir_;
};

TEST_F(SwdRun, ProgramsVerifiesAndStartsTheFirmware) {
    const struct {
        Chip chip;
        size_t size;
        bool protect;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {Chip::Stm32, 5 * 1024 + 3, false, {}}, // crosses a read-back chunk, padded tail
        {Chip::Gd32, 5 * 1024 + 1, false, {}},
        {Chip::Stm32, 1024, false, {}},
        {Chip::Gd32, 6, false, {}},
        {Chip::Stm32, 2 * 1024 + 2, true, {1000}},
        {Chip::Gd32, 2 * 1024 + 2, true, {8000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << Name(c.chip) << " " << c.size << " bytes"
                                        << (c.protect ? ", protected" : ""));
        SimSwdTarget sim(c.chip);
        std::fill(sim.flash().begin(), sim.flash().end(), 0x00); // old firmware
        sim.SetReadProtected(c.protect);
        const std::vector<uint8_t> image = Image(c.size, static_cast<uint32_t>(c.size));

        Outcome out = Run(sim, image);

        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(out.stdout_text, "ok;\n");
        EXPECT_EQ(out.command_log, "Result |\tok;\n");
        EXPECT_TRUE(Contains(out.main_log, std::string("This is a ") + Name(c.chip) + "\r\n"));
        ExpectProgrammed(sim, image);
        ExpectCleanWire(sim);
        EXPECT_FALSE(Contains(out.main_log, "ack_error"));
        EXPECT_EQ(sim.sleeps(), c.sleeps);
        EXPECT_FALSE(sim.ReadProtectionLoaded());
        // Protection removal erases by itself: no second erase; one more connection and reset.
        EXPECT_EQ(sim.stats().rdp_erases, c.protect ? 1u : 0u);
        EXPECT_EQ(sim.stats().mass_erases, c.protect ? 0u : 1u);
        EXPECT_EQ(sim.stats().swd_selections, c.protect ? 2u : 1u);
        EXPECT_EQ(sim.stats().system_resets, c.protect ? 3u : 2u);
        // Released: running free, debug off, link back to JTAG, power requests dropped.
        EXPECT_FALSE(sim.CoreHalted());
        EXPECT_FALSE(sim.DebugEnabled());
        EXPECT_EQ(sim.stats().jtag_selections, 1u);
        EXPECT_EQ(sim.CtrlStat(), 0u);
    }
}

TEST_F(SwdRun, VerifiesOnlyTheImageLength) {
    SimSwdTarget sim(Chip::Gd32);
    const std::vector<uint8_t> image = Image(4 * 100 + 1, 3);
    sim.CorruptFlashByte(image.size()); // a padding byte
    Outcome out = Run(sim, image);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.stdout_text, "ok;\n");
    EXPECT_NE(sim.flash()[image.size()], 0xFF);
}

TEST_F(SwdRun, EachFailureEndsWithItsResult) {
    const struct {
        const char *name;
        std::function<void(SimSwdTarget &, std::string &)> setup;
        std::string payload;
        int rc;
        std::string log;
    } cases[] = {
        {"missing image", [](SimSwdTarget &, std::string &path) { path += ".missing"; },
         "fail,open;\n", ERROR_OPENBINFILE, "ERROR:kvReadFile:open "},
        {"empty image",
         [](SimSwdTarget &, std::string &path) { test_support::WriteFile(path, ""); },
         "fail,len_0;\n", ERROR_FILEZEROLEN, ""},
        {"no /dev/mem", [](SimSwdTarget &sim, std::string &) { sim.FailMap(ERROR_OPENDEVMEM); },
         "fail,open_mem;\n", ERROR_OPENDEVMEM, ""},
        {"no mapping", [](SimSwdTarget &sim, std::string &) { sim.FailMap(ERROR_MAPGPIO); },
         "fail,mmap;\n", ERROR_MAPGPIO, ""},
        {"no target", [](SimSwdTarget &sim, std::string &) { sim.Mute(); }, "fail,connect;\n",
         ERROR_SWDCONNECT, "Connecting ......\r\n"},
        {"core never halts", [](SimSwdTarget &sim, std::string &) { sim.NeverHalt(); },
         "fail,halt_long_time;\n", ERROR_HALTCORE, ""},
        {"word corrupted", [](SimSwdTarget &sim, std::string &) { sim.CorruptFlashByte(2050); },
         "fail,not_equal2050;\n", ERROR_FLASHCMP, "pu8BinData[2050]:0x"},
    };
    const std::vector<uint8_t> image = Image(3000, 11);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimSwdTarget sim(Chip::Stm32);
        std::string path = dir_.file("mcu.bin");
        test_support::WriteFile(path, std::string(image.begin(), image.end()));
        c.setup(sim, path);
        sim.Install();
        Outcome out = Capture([&] { return Do_Swd(path.c_str()); });
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.stdout_text, c.payload);
        EXPECT_EQ(out.command_log, "Result |\t" + c.payload);
        EXPECT_TRUE(Contains(out.main_log, c.log));
    }
}

TEST_F(SwdRun, AFailedLastWriteIsCaughtAfterTheLoop) {
    SimSwdTarget sim(Chip::Gd32, 1024);
    Outcome out = Run(sim, Image(1024 + 4, 9)); // the last word lies past the flash
    EXPECT_EQ(out.rc, ERROR_PROGFLASH);
    EXPECT_EQ(out.stdout_text, "fail,ProgramError-14;\n");
    EXPECT_TRUE(Contains(out.main_log, "[flash_program_word]:2 error:132\n"));
}

TEST_F(SwdRun, AbsentTargetIsTriedTenTimesASecondApart) {
    SimSwdTarget sim(Chip::Stm32);
    sim.Mute();
    Outcome out = Run(sim, Image(16, 1));
    EXPECT_EQ(out.rc, ERROR_SWDCONNECT);
    EXPECT_EQ(sim.sleeps(), std::vector<uint32_t>(10, 1000));
}

TEST_F(SwdRun, UnknownMakerEndsWithoutAResult) {
    SimSwdTarget sim(Chip::OtherMaker);
    Outcome out = Run(sim, Image(64, 5));
    EXPECT_EQ(out.rc, ERROR_UNKNOWNDEVID);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.command_log, "");
    EXPECT_TRUE(Contains(out.main_log, "[warnning] unknown device id!!!\r\n"));
    EXPECT_TRUE(
        std::all_of(sim.flash().begin(), sim.flash().end(), [](uint8_t b) { return b == 0xFF; }));
}

} // namespace
