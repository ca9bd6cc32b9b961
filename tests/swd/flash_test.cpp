/*
 * Drives the SWD programmer against SimSwdTarget, a simulated chip installed in place of the
 * hardware, and inspects the simulator's counters and memory afterwards. FlashOps connects, powers
 * up the debug port and halts the core, then calls single operations directly: memory and register
 * access, flash status, wait, size and maker code. SwdRun writes an image file into a TempDir and
 * runs the whole Do_Swd flow through Capture, which returns the result code, standard output and
 * both logs. Most cases build a fresh simulator. Tests that loop over FlashOps cases release the
 * GPIO after each one, because TearDown runs only once per test.
 */
#include "swd/flash.h"

#include "swd/DoSwd.h"
#include "swd/gpio_contrl.h"
#include "swd/hal.h"
#include "swd/sim_swd_target.h"
#include "swd/swd.h"
#include "swd/swd_capture.h"

#include "e2e/fw_image_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using swd_sim::Chip;
using swd_sim::SimSwdTarget;
using swd_test::Capture;
using swd_test::Contains;
using swd_test::Outcome;

// Base of the simulated SRAM, used as scratch memory by the round-trip test.
constexpr uint32_t kSram = 0x20000000;

std::vector<uint8_t> Image(size_t size, uint32_t seed) {
    return swd_test::ProgramImage(size, seed);
}

// Besides labelling traces, this builds the expected "This is a <name>" log line, so the stm32 and
// gd32 spellings must match what Do_Swd logs.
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
    // The order matters. The simulator is installed before swd_gpio_init so the GPIO layer drives
    // it, then the link is connected and the debug port powered up through CTRL/STAT, and only
    // then can connect_and_halt_core reach the core. A failed ASSERT here returns only from Open,
    // not from the calling test.
    void Open(SimSwdTarget &sim) {
        sim.Install();
        ASSERT_EQ(swd_gpio_init(), 0);
        // The GD32 clock value is set whatever the chip; the flash-programming test overwrites it
        // with stm32_SWCLK after Open.
        swdclk = gd32_SWCLK;
        ASSERT_EQ(SWD_Connect(), SWD_RESP_OK);
        uint32_t power = DP_CTRLSTAT_POWERUP;
        ASSERT_EQ(SWD_DAP_Move(0, DP_CTRLSTAT_WR, &power), SWD_RESP_OK);
        ASSERT_EQ(connect_and_halt_core(), 0);
        ASSERT_TRUE(sim.CoreHalted());
    }
    // This releases the GPIO of the last Open; looping tests release the earlier cases themselves
    // before opening the next simulator.
    void TearDown() override { swd_gpio_exit(); }
};

TEST_F(FlashOps, MakerCodeComesFromTheRomTable) {
    const struct {
        Chip chip;
        uint32_t code;
    } cases[] = {{Chip::Stm32, 0x041}, {Chip::Gd32, 0x7A3}, {Chip::OtherMaker, 0x477}};
    // Each chip kind gets its own simulator and connection, and Get_JTAG_ID must return the maker
    // code listed for it.
    for (const auto &c : cases) {
        SimSwdTarget sim(c.chip);
        Open(sim);
        EXPECT_EQ(Get_JTAG_ID(), c.code) << Name(c.chip);
        swd_gpio_exit();
    }
}

TEST_F(FlashOps, TheDebugRegistersAHostReadsAreThoseOfTheChip) {
    SimSwdTarget sim(Chip::Stm32);
    Open(sim);
    const struct {
        const char *name;
        uint32_t address;
        uint32_t value;
    } cases[] = {
        {"CPUID, Cortex-M3 r1p1", 0xE000ED00, 0x411FC231},
        {"DWT_CTRL, four comparators", 0xE0001000, 0x40000000},
        {"FP_CTRL, six code and two literal comparators", 0xE0002000, 0x00000260},
        {"ROM table: DWT entry", 0xE00FF004, 0xFFF02003},
        {"ROM table: component class 1", 0xE00FFFF4, 0x10},
        {"SCS: component class 0xE", 0xE000EFF4, 0xE0},
        {"SCS: CID3", 0xE000EFFC, 0xB1},
        {"DWT: part number", 0xE0001FE0, 0x02},
        {"FPB: part number", 0xE0002FE0, 0x03},
    };
    // Each address is read as one word; read_sequential_words returns 0 on success.
    for (const auto &c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(read_sequential_words(c.address, 1, &value), 0) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // Registers a host writes and reads back.
    const uint32_t dbgmcu_cr = 0x00000307;
    // A writable debug register must hold the written value, not only accept the write.
    ASSERT_EQ(write_sequential_words(0xE0042004, 1, &dbgmcu_cr), 0);
    uint32_t value = 0;
    ASSERT_EQ(read_sequential_words(0xE0042004, 1, &value), 0);
    EXPECT_EQ(value, dbgmcu_cr);
    // No packed transfers: AddrInc 0b10 does not stay in CSW.
    uint32_t csw = 0x23000022;
    ASSERT_EQ(SWD_DAP_Move(0, AP_CSW_WR, &csw), SWD_RESP_OK);
    // OR-ing SWD_CODE_RNW into the CSW write code reads the register back instead of writing it.
    ASSERT_EQ(SWD_DAP_Move(0, AP_CSW_WR | SWD_CODE_RNW, &value), SWD_RESP_OK);
    // Mask 0x30 covers bits 4 and 5, the field the comment above calls AddrInc; both must read
    // back as zero.
    EXPECT_EQ(value & 0x30u, 0u);
    // OBR carries the user byte, Data0 and Data1 as loaded (0xFF each from the factory).
    ASSERT_EQ(read_sequential_words(FLASH_OBR_ADDR, 1, &value), 0);
    EXPECT_EQ(value, 0x03FFFFFCu);
}

TEST_F(FlashOps, SequentialAccessRoundTripsWordsHalfWordsAndCoreRegisters) {
    SimSwdTarget sim(Chip::Stm32);
    Open(sim);

    // More than one read burst, across 1 KiB blocks.
    std::vector<uint32_t> words(600);
    for (size_t i = 0; i < words.size(); ++i) {
        // This gives each word a distinct value: i = 0 gives 0x5A5A0000 and i = 1 gives
        // 0x5B5B0101.
        words[i] = static_cast<uint32_t>(i * 0x01010101u) ^ 0x5A5A0000u;
    }
    ASSERT_EQ(write_sequential_words(kSram, words.size(), words.data()), 0);
    std::vector<uint32_t> back(words.size());
    ASSERT_EQ(read_sequential_words(kSram, back.size(), back.data()), 0);
    EXPECT_EQ(back, words);

    // Half-words land in the lanes of their address and leave their neighbours alone.
    const uint32_t halves[3] = {0xBEEF0000, 0x0000CAFE, 0x12340000};
    // Each input word already carries its half-word in the lane its address selects: kSram+2 takes
    // the upper half, kSram+4 the lower and kSram+6 the upper. So got[0] keeps the low half of
    // words[0], and got[1] combines 0x1234 with 0xCAFE.
    ASSERT_EQ(write_sequential_halfword(kSram + 2, 3, halves), 0);
    uint32_t got[2] = {};
    ASSERT_EQ(read_sequential_words(kSram, 2, got), 0);
    EXPECT_EQ(got[0], 0xBEEF0000u | (words[0] & 0xFFFF));
    EXPECT_EQ(got[1], 0x1234CAFEu);
    uint32_t lanes[2] = {};
    // Reads also return each half-word in its lane, not shifted down: the one at kSram+2 comes
    // back in bits 16 to 31.
    ASSERT_EQ(read_sequential_halfword(kSram + 2, 2, lanes), 0);
    EXPECT_EQ(lanes[0] >> 16, 0xBEEFu);
    EXPECT_EQ(lanes[1] & 0xFFFF, 0xCAFEu);

    // A core register written through the debug interface must read back unchanged while the core
    // is halted.
    ASSERT_EQ(swd_write_core_register(3, 0x12345678), 0);
    uint32_t r3 = 0;
    ASSERT_EQ(swd_read_core_register(3, &r3), 0);
    EXPECT_EQ(r3, 0x12345678u);

    // A read that the simulator refuses must surface as ERROR_READSEQWORD, not as a value.
    EXPECT_EQ(read_sequential_words(0x60000000, 1, got), ERROR_READSEQWORD);
    // No contention or write parity error over the whole sequence means host and target never
    // drove the line together and every written word arrived intact.
    EXPECT_EQ(sim.stats().contention, 0u);
    EXPECT_EQ(sim.stats().write_parity_errors, 0u);
}

TEST_F(FlashOps, ProgrammingALockedUnerasedOrProtectedFlashFails) {
    const struct {
        const char *name;
        bool unlock;
        uint8_t old_byte;
        uint32_t wrp;
        std::string payload;
        int rc;
        FLASH_Status status;
    } cases[] = {
        {"locked", false, 0xFF, 0xFFFFFFFF, "fail,ProgramError-14;\n", ERROR_PROGFLASH,
         FLASH_COMPLETE},
        {"not erased", true, 0x3C, 0xFFFFFFFF, "fail,not_equal0;\n", ERROR_FLASHCMP,
         FLASH_ERROR_PG},
        {"write-protected", true, 0xFF, 0xFFFFFFFE, "fail,not_equal0;\n", ERROR_FLASHCMP,
         FLASH_ERROR_WRP},
    };
    // The first image byte must differ from both fill values, or an untouched flash could not be
    // told from a written one.
    const std::vector<uint8_t> image = Image(64, 7);
    ASSERT_NE(image[0], 0x3C);
    ASSERT_NE(image[0], 0xFF);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimSwdTarget sim(Chip::Stm32);
        // The old contents are set before Open, so they are present when the programmer first
        // reaches the flash.
        std::fill(sim.flash().begin(), sim.flash().end(), c.old_byte);
        sim.SetWriteProtection(c.wrp);
        Open(sim);
        // Open configured a GD32. These three globals switch the programmer to the STM32 clock,
        // device id and word programmer before programming_flash is called directly.
        swdclk = stm32_SWCLK;
        eDevId = STM32_ID;
        flash_prog_word = stm32_flash_program_word;
        // Without flash_unlock the controller stays locked, so the write is refused on the bus
        // rather than by the flash.
        if (c.unlock) {
            ASSERT_EQ(flash_unlock(), 0);
        }
        Outcome out = Capture([&] { return programming_flash(image.data(), image.size()); });
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.stdout_text, c.payload);
        // The command log holds the same payload behind a "Result |" tab prefix.
        EXPECT_EQ(out.command_log, "Result |\t" + c.payload);
        // A refused write ends no operation: its error flag without EOP.
        EXPECT_EQ(sim.FlashStatus() & 0x20u, 0u);
        // This clears the link's error state left by the refused write, so the status read below
        // can complete.
        EXPECT_EQ(SWD_ClearErrors(), SWD_RESP_OK);
        // The bank status then tells the cases apart: complete when locked, a programming error
        // when not erased, and a write-protection error when protected.
        EXPECT_EQ(flash_get_bank1_status(), c.status);
        if (!c.unlock) {
            // The bus refuses the write: FAULT on the next access, the word's second DRW.
            EXPECT_TRUE(Contains(out.main_log, "[flash_program_word]:4 error:132\n"));
        }
        // In every case the flash keeps its old byte and the simulator counts no programming
        // operation.
        EXPECT_EQ(sim.flash()[0], c.old_byte);
        EXPECT_EQ(sim.stats().flash_programs, 0u);
        swd_gpio_exit();
    }
}

TEST_F(FlashOps, AFlashThatStaysBusyEndsTheWaitAfterItsBudget) {
    SimSwdTarget sim(Chip::Gd32);
    Open(sim);
    ASSERT_EQ(flash_unlock(), 0);
    // A mass erase is started in two writes, MER alone and then MER with STRT.
    const uint32_t erase[2] = {FLASH_CR_MER, FLASH_CR_MER | FLASH_CR_STRT};
    const struct {
        const char *name;
        bool stuck;
        FLASH_Status status;
    } cases[] = {{"erase ends", false, FLASH_COMPLETE}, {"stays busy", true, FLASH_TIMEOUT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stuck) {
            // StayBusy is never undone and the simulator is shared by both cases, so the stuck
            // case has to come last.
            sim.StayBusy();
        }
        for (uint32_t cr : erase) {
            ASSERT_EQ(write_sequential_words(FLASH_CR_ADDR, 1, &cr), 0);
        }
        // The number of polls is measured as the status-register reads made during this one wait.
        uint64_t reads = sim.stats().flash_sr_reads;
        EXPECT_EQ(flash_wait_for_last_operation(FLASH_PROGRAM_TIMEOUT), c.status);
        uint64_t polls = sim.stats().flash_sr_reads - reads;
        if (c.stuck) {
            // A stuck flash is read exactly FLASH_PROGRAM_TIMEOUT + 1 times before FLASH_TIMEOUT,
            // which pins the wait's budget to that count.
            EXPECT_EQ(polls, FLASH_PROGRAM_TIMEOUT + 1);
        } else {
            EXPECT_LT(polls, FLASH_PROGRAM_TIMEOUT);
        }
        // Clearing CR drops MER, so the next case starts a fresh erase.
        const uint32_t clear = 0;
        ASSERT_EQ(write_sequential_words(FLASH_CR_ADDR, 1, &clear), 0);
    }
}

TEST_F(FlashOps, FlashSizeComesFromItsRegisterElseFromTheProductLine) {
    const struct {
        const char *name;
        uint32_t flash_bytes;
        bool erased_register;
        int kib;
    } cases[] = {
        {"register", 64 * 1024, false, 64},
        {"register, small part", 16 * 1024, false, 16},
        {"unset: medium density", 64 * 1024, true, 128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimSwdTarget sim(Chip::Stm32, c.flash_bytes);
        if (c.erased_register) {
            // With the size register erased, the size comes from the product line. The
            // medium-density answer is 128 KiB although this simulator has only 64 KiB, which
            // shows the register is not consulted.
            sim.EraseFlashSizeRegister();
        }
        Open(sim);
        EXPECT_EQ(flash_get_size_kib(), c.kib);
        swd_gpio_exit();
    }
}

// --- Whole runs ------------------------------------------------------------------------------

class SwdRun : public testing::Test {
  protected:
    // Each call writes the image to the same file in dir_, replacing the previous one.
    Outcome Run(SimSwdTarget &sim, const std::vector<uint8_t> &image) {
        std::string path = dir_.file("mcu.bin");
        test_support::WriteFile(path, std::string(image.begin(), image.end()));
        // Our programmer relies on no more auto-increment than ADIv5 guarantees.
        sim.WrapTarAt(1024);
        // Install comes after the simulator has been configured, so Do_Swd sees every setting from
        // its first access.
        sim.Install();
        return Capture([&] { return Do_Swd(path.c_str()); });
    }

    // The image bytes must lead the flash and every byte after them must be erased. For example, a
    // 5 KiB + 2 image ends in a word whose last two bytes must read 0xFF.
    static void ExpectProgrammed(const SimSwdTarget &sim, const std::vector<uint8_t> &image) {
        const std::vector<uint8_t> &flash = sim.flash();
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(),
                                [](uint8_t b) { return b == 0xFF; }));
    }

    // The bus-level counters must all be zero: no line contention, no parity error, no FAULT reply
    // and no bus error.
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
        {Chip::Stm32, 5 * 1024 + 2, false, {}}, // crosses a read-back chunk, padded tail
        {Chip::Gd32, 5 * 1024 + 6, false, {}},
        {Chip::Stm32, 1024, false, {}},
        {Chip::Gd32, 10, false, {}},
        {Chip::Stm32, 2 * 1024 + 2, true, {1000}},
        {Chip::Gd32, 2 * 1024 + 2, true, {8000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << Name(c.chip) << " " << c.size << " bytes"
                                        << (c.protect ? ", protected" : ""));
        SimSwdTarget sim(c.chip);
        // Non-0xFF old contents make both the erase and any unwritten byte visible.
        std::fill(sim.flash().begin(), sim.flash().end(), 0x00); // old firmware
        sim.SetReadProtected(c.protect);
        // The size doubles as the seed, so each case gets different content.
        const std::vector<uint8_t> image = Image(c.size, static_cast<uint32_t>(c.size));

        Outcome out = Run(sim, image);

        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(out.stdout_text, "ok;\n");
        EXPECT_EQ(out.command_log, "Result |\tok;\n");
        EXPECT_TRUE(Contains(out.main_log, std::string("This is a ") + Name(c.chip) + "\r\n"));
        ExpectProgrammed(sim, image);
        ExpectCleanWire(sim);
        EXPECT_FALSE(Contains(out.main_log, "ack_error"));
        // Only the protected cases sleep, once each, and the recorded length differs per chip.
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
    const std::vector<uint8_t> image = Image(4 * 100 + 2, 3);
    // 402 bytes leave the last word at bytes 400 to 403, so byte 402 is padding. Do_Swd still
    // reports ok and the byte stays corrupted, which shows verification stops at the image length.
    sim.CorruptFlashByte(image.size()); // a padding byte
    Outcome out = Run(sim, image);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.stdout_text, "ok;\n");
    EXPECT_NE(sim.flash()[image.size()], 0xFF);
}

// Released: the core runs (out of reset, debug off) and neither pin is driven.
void ExpectReleased(SimSwdTarget &sim, bool core) {
    if (core) {
        EXPECT_FALSE(sim.CoreHalted());
        EXPECT_FALSE(sim.DebugEnabled());
    }
    uint32_t cfg = sim.PageRegister(GPIO_PB_CFG0_OFFSET);
    // Each pin has a 4-bit field and its low three bits are compared, so pin 7's field is bits 28
    // to 30. Value 7 is what gpio_contrl_test's starting value marks as a disabled SWCLK.
    EXPECT_EQ((cfg >> (SWD_CLK_PIN * 4)) & 7u, 7u);
    EXPECT_EQ((cfg >> (SWD_IO_PIN * 4)) & 7u, 7u);
}

TEST_F(SwdRun, EachFailureEndsWithItsResultAndReleasesTheTarget) {
    const struct {
        const char *name;
        std::function<void(SimSwdTarget &, std::string &)> setup;
        std::string payload;
        int rc;
        std::string log;
        // This is false only where the link never comes back, so the core's state cannot be
        // checked there.
        bool core_released = true;
    } cases[] = {
        {"image is a directory",
         [](SimSwdTarget &, std::string &path) {
             // A directory with the image's name plus ".d" opens but cannot be read as an image,
             // which gives ERROR_READLEN.
             path += ".d";
             mkdir(path.c_str(), 0755);
         },
         "fail,read;\n", ERROR_READLEN, ""},
        {"WAIT for ever on the first access-port write",
         [](SimSwdTarget &sim, std::string &) { sim.AnswerWait(255); }, "fail,Halt[82]rps:0x82;\n",
         ERROR_HALTCORE, "release the core\r\n"},
        {"FAULT enabling debug",
         [](SimSwdTarget &sim, std::string &) { sim.FaultWrites(DHCSR_ADDR, DHCSR_C_DEBUGEN); },
         "fail,Halt[98]rps:0x84;\n", ERROR_HALTCORE, "release the core\r\n"},
        {"FAULT setting the vector catch",
         [](SimSwdTarget &sim, std::string &) { sim.FaultWrites(DEMCR_ADDR, 0); },
         "fail,Halt[113]rps:0x84;\n", ERROR_HALTCORE, ""},
        {"erase refused: write-protected pages",
         [](SimSwdTarget &sim, std::string &) { sim.SetWriteProtection(0xFFFF7FFF); },
         "fail,DisableReadLock;\n", ERROR_PREPAREFORPROG, "try2erase:3\r\n"},
        {"no reconnection after unprotecting",
         [](SimSwdTarget &sim, std::string &) {
             sim.SetReadProtected(true);
             sim.FailReconnect();
         },
         "fail,UnlockRop;\n", ERROR_SWDCONNECT, "Unlock ROP & System Reset ...\r\n", false},
        {"control register refuses programming",
         [](SimSwdTarget &sim, std::string &) { sim.FaultWrites(FLASH_CR_ADDR, FLASH_CR_PG); },
         "fail,PrepareForProg;\n", ERROR_PREPAREFORPROG, ""},
        {"bus error in the middle of the image",
         [](SimSwdTarget &sim, std::string &) { sim.FaultWrites(FLASH_BASE + 1024, 0); },
         "fail,ProgramError-14;\n", ERROR_PROGFLASH, "[flash_program_word]:"},
        {"verify cannot read the flash",
         [](SimSwdTarget &sim, std::string &) { sim.FaultReads(FLASH_BASE + 2048); },
         "fail,not_equal0;\n", ERROR_FLASHCMP, "read flash at 0x08000000 failed"},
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
    // One image of 3000 bytes serves every case; its byte 2050 is the target of the corruption
    // case.
    const std::vector<uint8_t> image = Image(3000, 11);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimSwdTarget sim(Chip::Stm32);
        // The file is rewritten for each case because the "empty image" case truncates it.
        std::string path = dir_.file("mcu.bin");
        test_support::WriteFile(path, std::string(image.begin(), image.end()));
        // Setup may change the simulator or the path, and it runs before Install and Do_Swd.
        c.setup(sim, path);
        sim.Install();
        Outcome out = Capture([&] { return Do_Swd(path.c_str()); });
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.stdout_text, c.payload);
        EXPECT_EQ(out.command_log, "Result |\t" + c.payload);
        // Each case names a fragment of the main log that its failure must leave.
        EXPECT_TRUE(Contains(out.main_log, c.log));
        // Every failure, whatever its step, must leave both pins undriven.
        ExpectReleased(sim, c.core_released);
    }
}

TEST_F(SwdRun, AnImageLargerThanTheFlashIsRefusedBeforeErasing) {
    const struct {
        const char *name;
        uint32_t flash_bytes;
        bool erased_size_register;
        size_t image_bytes;
        bool refused;
    } cases[] = {
        {"one half-word over the size register", 16 * 1024, false, 16 * 1024 + 2, true},
        {"exactly the flash", 16 * 1024, false, 16 * 1024, false},
        {"over the product line's largest", 16 * 1024, true, 128 * 1024 + 4, true},
    };
    // 16 KiB + 2 bytes exceeds the 16 KiB register by one half-word, while exactly 16 KiB passes.
    // With the register erased, the limit becomes the product line's largest, so 128 KiB + 4 is
    // refused although only 16 KiB exist.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimSwdTarget sim(Chip::Stm32, c.flash_bytes);
        if (c.erased_size_register) {
            sim.EraseFlashSizeRegister();
        }
        std::fill(sim.flash().begin(), sim.flash().end(), 0x00); // old firmware
        const std::vector<uint8_t> image = Image(c.image_bytes, 21);
        Outcome out = Run(sim, image);
        if (c.refused) {
            EXPECT_EQ(out.rc, ERROR_IMAGETOOLARGE);
            EXPECT_EQ(out.stdout_text, "fail,image_too_large;\n");
            EXPECT_EQ(out.command_log, "Result |\tfail,image_too_large;\n");
            // The refusal comes before any erase or programming, so the old 0x00 contents survive
            // whole.
            EXPECT_EQ(sim.stats().mass_erases + sim.stats().flash_programs, 0u);
            EXPECT_TRUE(std::all_of(sim.flash().begin(), sim.flash().end(),
                                    [](uint8_t b) { return b == 0x00; }));
        } else {
            EXPECT_EQ(out.stdout_text, "ok;\n");
            ExpectProgrammed(sim, image);
        }
        ExpectReleased(sim, true);
    }
}

TEST_F(SwdRun, WhatCannotBeAProgramIsRefusedBeforeAnyEraseUnlessForced) {
    const std::vector<uint8_t> program = Image(2048, 4);
    // Stores the stack pointer in bytes 0 to 3 and the reset vector in bytes 4 to 7, least
    // significant byte first: 0x20005000 becomes 00 50 00 20.
    auto with_vectors = [&](uint32_t stack, uint32_t reset) {
        std::vector<uint8_t> image = program;
        for (int i = 0; i < 4; ++i) {
            image[i] = static_cast<uint8_t>(stack >> (8 * i));
            image[4 + i] = static_cast<uint8_t>(reset >> (8 * i));
        }
        return image;
    };
    const std::string text = "#!/bin/sh\n# not firmware\necho hello\n";
    const std::string header_image = e2e::MakeFirmwareImage(3, 0, 14, 2048);
    const struct {
        const char *name;
        std::vector<uint8_t> image;
        bool refused;
        bool connected; // refused only once the chip is known
    } cases[] = {
        {"a text file", std::vector<uint8_t>(text.begin(), text.end()), true, false},
        {"five bytes", std::vector<uint8_t>(program.begin(), program.begin() + 5), true, false},
        {"the upgrade header in front",
         std::vector<uint8_t>(header_image.begin(), header_image.end()), true, false},
        {"an odd length", std::vector<uint8_t>(program.begin(), program.end() - 1), true, false},
        {"stack pointer in the flash", with_vectors(0x08000400, 0x08000101), true, false},
        {"stack pointer past this chip's 20 KiB", with_vectors(0x20008000, 0x08000101), true, true},
        {"reset vector even", with_vectors(0x20005000, 0x08000100), true, false},
        {"reset vector past the image", with_vectors(0x20005000, 0x08000801), true, false},
        {"a program", with_vectors(0x20005000, 0x080007FF), false, true},
    };
    // Every case runs twice, once plain and once with the force flag.
    for (bool forced : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (forced ? ", -z" : ""));
            SimSwdTarget sim(Chip::Stm32);
            std::fill(sim.flash().begin(), sim.flash().end(), 0x00); // old firmware
            // The force flag is global and is reset right after the run, so later cases and tests
            // start unforced.
            g_SwdFlashAnyImage = forced ? 1 : 0;
            Outcome out = Run(sim, c.image);
            g_SwdFlashAnyImage = 0;
            // Two vectors mark the valid program. Its reset vector 0x080007FF is odd and lies
            // inside the 2048-byte image, while 0x08000801 lies past it. Its stack top 0x20005000
            // is the end of 20 KiB of SRAM, while 0x20008000 passes it; that limit depends on the
            // chip, so the check runs only after connecting.
            if (c.refused && !forced) {
                EXPECT_EQ(out.rc, ERROR_NOTAPROGRAM);
                EXPECT_EQ(out.stdout_text, "fail,not_a_program;\n");
                EXPECT_EQ(out.command_log, "Result |\tfail,not_a_program;\n");
                EXPECT_TRUE(Contains(swd_failure_reason(out.rc), "not a program")) << out.main_log;
                EXPECT_EQ(sim.stats().mass_erases + sim.stats().flash_programs, 0u);
                EXPECT_TRUE(std::all_of(sim.flash().begin(), sim.flash().end(),
                                        [](uint8_t b) { return b == 0x00; }));
                // Refused before the link came up, or with the core let run again.
                EXPECT_EQ(sim.stats().swd_selections, c.connected ? 1u : 0u);
                ExpectReleased(sim, true);
            } else if (c.image.size() % 2 == 0) {
                EXPECT_EQ(out.stdout_text, "ok;\n");
                ExpectProgrammed(sim, c.image);
            } else {
                // -z: an odd length is padded as the last word always was.
                EXPECT_EQ(out.stdout_text, "ok;\n");
                // An odd-length image is compared only over its own bytes, since its last word is
                // padded.
                EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), sim.flash().begin()));
            }
        }
    }
}

TEST_F(SwdRun, AFailedLastWriteIsCaughtAfterTheLoop) {
    SimSwdTarget sim(Chip::Gd32, 1024);
    sim.EraseFlashSizeRegister();               // the product line's table lets the image through
    // The 1028-byte image is let through by the product-line table, but its last word starts at
    // byte 1024, where the 1 KiB flash ends.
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
    // Ten connection attempts leave ten sleeps of 1000 each in the simulator's record.
    EXPECT_EQ(sim.sleeps(), std::vector<uint32_t>(10, 1000));
}

TEST_F(SwdRun, UnknownMakerIsReportedAndLeftRunning) {
    SimSwdTarget sim(Chip::OtherMaker);
    Outcome out = Run(sim, Image(64, 5));
    EXPECT_EQ(out.rc, ERROR_UNKNOWNDEVID);
    EXPECT_EQ(out.stdout_text, "fail,unknown_device;\n");
    EXPECT_EQ(out.command_log, "Result |\tfail,unknown_device;\n");
    EXPECT_TRUE(Contains(out.main_log, "[warnning] unknown device id!!!\r\n"));
    // The flash must still be all 0xFF as the simulator starts, so nothing was erased or written.
    EXPECT_TRUE(
        std::all_of(sim.flash().begin(), sim.flash().end(), [](uint8_t b) { return b == 0xFF; }));
    ExpectReleased(sim, true);
}

TEST_F(SwdRun, EveryAccessPortTransferMayWait) {
    for (Chip chip : {Chip::Stm32, Chip::Gd32}) {
        SCOPED_TRACE(Name(chip));
        SimSwdTarget sim(chip);
        // SlowBus(2) makes the target answer WAIT on access-port transfers, so the programmer has
        // to retry each of them.
        sim.SlowBus(2);
        const std::vector<uint8_t> image = Image(3 * 1024 + 2, 17);
        Outcome out = Run(sim, image);
        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(out.stdout_text, "ok;\n");
        ExpectProgrammed(sim, image);
        // At least two WAIT replies per access-port read or write shows every transfer was delayed
        // and still completed.
        EXPECT_GE(sim.stats().acks_wait, 2 * (sim.stats().ap_reads + sim.stats().ap_writes));
    }
}

} // namespace
