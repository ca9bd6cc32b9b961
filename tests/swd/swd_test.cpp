/*
 * Tests the bit-banged SWD host, first in isolation and then over a whole link. Page swaps in GPIO
 * ops backed by a plain register array. It counts accesses, records SWDIO at each rising SWCLK
 * edge and feeds scripted input bits, and the request, parity, pin, clock and shift tests run
 * against it. SwdLink installs a SimSwdTarget instead: SetUp initialises the SWD layer on it, Open
 * brings it to a powered debug port with access port 0 selected, and TearDown fails any test in
 * which both sides drove SWDIO at once. All tests share the SWD module's globals swdclk, io_word
 * and DP_Type, and SwdLink::SetUp puts swdclk back to gd32_SWCLK.
 */
#include "swd/swd.h"

#include "swd/gpio_contrl.h"
#include "swd/hal.h"
#include "swd/sim_swd_target.h"
#include "swd/swd_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace {

using swd_sim::Chip;
using swd_sim::SimSwdTarget;
using swd_test::Capture;
using swd_test::Contains;

// --- A bare GPIO page that records what the host does ----------------------------------------

// Counts accesses, records the SWDIO level at each rising SWCLK edge, and answers reads of
// the data register with a scripted SWDIO level per clock.
class Page {
  public:
    Page() {
        // The ctx pointer is this Page, so each callback casts it back. map hands out regs as the
        // page base, while read and write go through Read and Write, which do the counting and
        // tracing.
        ops_ = SwdGpioOps_st{
            .name = "page",
            .map =
                [](void *ctx, void **base) {
                    *base = static_cast<Page *>(ctx)->regs.data();
                    return 0;
                },
            .unmap = [](void *) {},
            .read = [](void *ctx,
                       uint32_t offset) { return static_cast<Page *>(ctx)->Read(offset); },
            .write = [](void *ctx, uint32_t offset,
                        uint32_t value) { static_cast<Page *>(ctx)->Write(offset, value); },
            .sleep_ms = [](void *, uint32_t) {},
            .ctx = this,
        };
        // The ops in force are saved so the destructor can restore them. swd_gpio_init runs
        // against this page, and Clear then drops whatever init recorded, so each test counts from
        // zero.
        previous_ = swd_gpio_get_ops();
        swd_gpio_set_ops(&ops_);
        EXPECT_EQ(swd_gpio_init(), 0);
        Clear();
    }
    ~Page() {
        // Exit runs while the ops still point at this Page, and only then are the previous ops put
        // back.
        swd_gpio_exit();
        swd_gpio_set_ops(previous_);
    }

    void Clear() {
        // Clear resets the counters and traces but leaves regs and script as they are.
        accesses = 0;
        clk_levels.clear();
        sent.clear();
        edges = 0;
    }
    // Offsets are byte offsets into a word array, so offset 8 is regs[2].
    uint32_t &reg(uint32_t offset) { return regs[offset / 4]; }

    std::array<uint32_t, SWD_GPIO_PAGE_SIZE / 4> regs{};
    unsigned accesses = 0;
    std::vector<int> clk_levels; // SWCLK level after each data write
    std::vector<int> sent;       // SWDIO at each rising edge
    // Indexed by the number of rising edges seen so far, so script[0] answers before the first
    // clock.
    std::vector<int> script;     // SWDIO as read during clock n
    unsigned edges = 0;

  private:
    uint32_t Read(uint32_t offset) {
        ++accesses;
        uint32_t value = regs[offset / 4];
        // The scripted level replaces only the SWDIO bit, and only for data-register reads while a
        // script entry remains. Other bits come from regs unchanged.
        if (offset == GPIO_PB_DATA_OFFSET && edges < script.size()) {
            value = (value & ~(1u << SWD_IO_PIN)) | (static_cast<uint32_t>(script[edges]) << 6);
        }
        return value;
    }
    void Write(uint32_t offset, uint32_t value) {
        ++accesses;
        uint32_t old = regs[offset / 4];
        regs[offset / 4] = value;
        // Only data-register writes are traced. Writes to the configuration and pull registers are
        // stored and counted, and nothing more.
        if (offset != GPIO_PB_DATA_OFFSET) {
            return;
        }
        int clk = (value >> SWD_CLK_PIN) & 1;
        clk_levels.push_back(clk);
        // A rising edge is a write with SWCLK 1 whose previous value had SWCLK 0. SWDIO is sampled
        // from that same written value, and edges then moves the script on to its next entry.
        if (clk == 1 && ((old >> SWD_CLK_PIN) & 1) == 0) {
            sent.push_back((value >> SWD_IO_PIN) & 1);
            ++edges;
        }
    }

    SwdGpioOps_st ops_{};
    const SwdGpioOps_st *previous_ = nullptr;
};

uint32_t Field(uint32_t reg, unsigned pin, unsigned bits) {
    // Each pin owns a field of bits bits, so Field(0x34123456, 7, 4) shifts right by 28 and yields
    // 0x3.
    return (reg >> (pin * bits)) & ((1u << bits) - 1);
}

// The register with the fields of pins 6 and 7 cleared, to compare what must stay untouched.
uint32_t Others(uint32_t reg, unsigned bits) {
    uint32_t mask = (1u << bits) - 1;
    // With bits 2 the fields of pins 6 and 7 are bits 12 to 15, so those are cleared and every
    // other pin's bits are kept.
    return reg & ~((mask << (SWD_IO_PIN * bits)) | (mask << (SWD_CLK_PIN * bits)));
}

// The expected bytes are start 1 in bit 0, the code in bits 1 to 4, its even parity in bit 5, stop
// 0 and park 1. Code 0x2 has one set bit, giving 0x81 | 0x2<<1 | 1<<5 = 0xA5, while 0xF has four,
// giving 0x81 | 0x1E = 0x9F.
TEST(SwdRequest, BuildsStartApnDpRnWAddressParityStopPark) {
    const struct {
        uint8_t code;
        uint8_t byte;
    } cases[] = {
        {0x2, 0xA5}, {0xF, 0x9F}, {0x5, 0x8B}, {0xD, 0xBB}, // IDCODE, DRW read, TAR, DRW write
        {0x6, 0x8D}, {0xE, 0xBD}, {0x0, 0x81}, {0x8, 0xB1}, // CTRL/STAT, RDBUFF, ABORT, SELECT
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SW_Request(c.code), c.byte) << "code 0x" << std::hex << int(c.code);
    }
}

TEST(SwdDataParity, IsTheParityOfAll32Bits) {
    const struct {
        uint32_t word;
        uint8_t parity;
    } cases[] = {
        {0x00000000, 0}, {0x00000001, 1}, {0x80000000, 1}, {0x00010000, 1},
        {0xFFFFFFFF, 0}, {0x1BA01477, 0}, {0x7FFFFFFF, 1}, {0x00000300, 0},
    };
    for (const auto &c : cases) {
        // SW_CalcDataParity takes no argument and works on the global io_word, so each case stores
        // its word there first. For 0x1BA01477 the fourteen set bits give parity 0.
        io_word = c.word;
        EXPECT_EQ(SW_CalcDataParity(), c.parity) << std::hex << c.word;
    }
}

TEST(SwdPins, EachFunctionChangesOnlyThePinItNames) {
    constexpr uint32_t kCfg = 0x34123456; // other pins keep odd functions
    constexpr uint32_t kPull = 0x9AAA6AA9;
    const struct {
        const char *name;
        void (*fn)();
        uint32_t data_before;
        // Each optional is the field expected after the call. An empty one means the field must
        // keep its value from before the call: kCfg, kPull or data_before.
        std::optional<uint32_t> clk_cfg, clk_pull, io_cfg, io_pull, clk_data, io_data;
    } cases[] = {
        {"SetSWCLKasOutput", SetSWCLKasOutput, 0, 1, 2, {}, {}, {}, {}},
        {"SetSWCLKasDisable", SetSWCLKasDisable, 0, 7, 0, {}, {}, {}, {}},
        {"SetSWDIOasInput", SetSWDIOasInput, 0, {}, {}, 0, 0, {}, {}},
        {"SetSWDIOasOutput", SetSWDIOasOutput, 0, {}, {}, 1, 1, {}, {}},
        {"SetSWIOasDisable", SetSWIOasDisable, 0, {}, {}, 7, 0, {}, {}},
        {"SetCLKHigh", SetCLKHigh, 0x00000000, {}, {}, {}, {}, 1, 0},
        {"SetCLKLow", SetCLKLow, 0xFFFFFFFF, {}, {}, {}, {}, 0, 1},
        {"SetIOHigh", SetIOHigh, 0x00000000, {}, {}, {}, {}, 0, 1},
        {"SetIOLow", SetIOLow, 0xFFFFFFFF, {}, {}, {}, {}, 1, 0},
        {"SetSWPinsIdle", SetSWPinsIdle, 0xFFFFFFFF, 1, 2, 0, 0, 0, 1},
        {"ResetDebugPins", ResetDebugPins, 0, 7, 0, 7, 0, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Page per case, so no pin state cached by the SWD module carries over from the
        // previous case.
        Page page;
        page.reg(GPIO_PB_CFG0_OFFSET) = kCfg;
        page.reg(GPIO_PB_PULL0_OFFSET) = kPull;
        // data_before is the opposite of the level the function sets, so a setter that writes
        // nothing fails. SetCLKHigh starts from all zeros and SetCLKLow from all ones.
        page.reg(GPIO_PB_DATA_OFFSET) = c.data_before;
        c.fn();
        uint32_t cfg = page.reg(GPIO_PB_CFG0_OFFSET);
        uint32_t pull = page.reg(GPIO_PB_PULL0_OFFSET);
        uint32_t data = page.reg(GPIO_PB_DATA_OFFSET);
        EXPECT_EQ(Field(cfg, SWD_CLK_PIN, 4), c.clk_cfg.value_or(Field(kCfg, SWD_CLK_PIN, 4)));
        EXPECT_EQ(Field(cfg, SWD_IO_PIN, 4), c.io_cfg.value_or(Field(kCfg, SWD_IO_PIN, 4)));
        EXPECT_EQ(Field(pull, SWD_CLK_PIN, 2), c.clk_pull.value_or(Field(kPull, SWD_CLK_PIN, 2)));
        EXPECT_EQ(Field(pull, SWD_IO_PIN, 2), c.io_pull.value_or(Field(kPull, SWD_IO_PIN, 2)));
        EXPECT_EQ(Field(data, SWD_CLK_PIN, 1),
                  c.clk_data.value_or(Field(c.data_before, SWD_CLK_PIN, 1)));
        EXPECT_EQ(Field(data, SWD_IO_PIN, 1),
                  c.io_data.value_or(Field(c.data_before, SWD_IO_PIN, 1)));
        // Beyond the two named fields, every other pin's bits in all three registers must be
        // exactly what they were.
        EXPECT_EQ(Others(cfg, 4), Others(kCfg, 4));
        EXPECT_EQ(Others(pull, 2), Others(kPull, 2));
        EXPECT_EQ(Others(data, 1), Others(c.data_before, 1));
    }
}

TEST(SwdPins, ADirectionAlreadySetTouchesNoRegister) {
    // One Page for all steps, because whether a call touches a register depends on the direction
    // left by the step before.
    Page page;
    const struct {
        void (*fn)();
        bool touches;
    } steps[] = {
        {SetSWDIOasInput, true},   {SetSWDIOasInput, false}, {SetSWDIOasOutput, true},
        {SetSWDIOasOutput, false}, {SetSWDIOasInput, true},  {SetSWIOasDisable, true},
        {SetSWDIOasInput, true}, // disabled is neither direction
        {SetSWCLKasInput, false},
    };
    int i = 0;
    for (const auto &s : steps) {
        // Each step is counted on its own: any read or write through the ops makes it count as
        // touching.
        page.Clear();
        s.fn();
        EXPECT_EQ(page.accesses != 0, s.touches) << "step " << i++;
    }
}

TEST(SwdClock, PulsesAreHighLowOrLowHighHighLow) {
    const struct {
        swdclk_t pulse;
        std::vector<int> levels;
    } cases[] = {
        {stm32_SWCLK, {1, 0}},
        {gd32_SWCLK, {0, 1, 1, 0}},
    };
    for (const auto &c : cases) {
        // The data register starts from its state after init. Either pulse shape must produce
        // exactly one rising edge, which is what edges counts.
        Page page;
        c.pulse();
        EXPECT_EQ(page.clk_levels, c.levels);
        EXPECT_EQ(page.edges, 1u);
    }
}

TEST(SwdShift, BitsGoOutAndComeInLeastSignificantFirst) {
    const struct {
        uint8_t byte;
        uint8_t count;
        std::vector<int> bits;
    } cases[] = {
        {0xA5, 8, {1, 0, 1, 0, 0, 1, 0, 1}},
        {0x9E, 8, {0, 1, 1, 1, 1, 0, 0, 1}},
        {0x06, 3, {0, 1, 1}},
        {0x01, 1, {1}},
    };
    for (swdclk_t pulse : {stm32_SWCLK, gd32_SWCLK}) {
        // Every case runs with both pulse shapes. The last line of the test puts back the default
        // the rest of the suite expects.
        swdclk = pulse;
        for (const auto &c : cases) {
            Page page;
            SetSWDIOasOutput();
            // Clearing after setting the direction keeps that call's writes out of sent.
            page.Clear();
            // Bits leave least significant first, so 0x06 with count 3 sends 0, 1, 1.
            ShiftByteOut(c.byte, c.count);
            EXPECT_EQ(page.sent, c.bits);

            page.Clear();
            // The bits just sent are scripted back in. Clear reset edges, so script[0] answers the
            // first clock of ShiftByteIn.
            page.script = c.bits;
            uint8_t in = 0xF0; // bits above count stay
            SetSWDIOasInput();
            ShiftByteIn(&in, c.count);
            // keep holds the preset bits above count. For count 3 it is 0xF0 and the expected
            // value is 0xF6; for count 8 it is 0 and the byte comes back whole.
            uint8_t keep = static_cast<uint8_t>(0xF0 & ~((1u << c.count) - 1));
            EXPECT_EQ(in, static_cast<uint8_t>(keep | (c.byte & ((1u << c.count) - 1))));
        }
    }
    swdclk = gd32_SWCLK;
}

// --- Against the simulated target ------------------------------------------------------------

class SwdLink : public testing::Test {
  protected:
    void SetUp() override {
        // The simulated target must be installed before swd_gpio_init, so that init and every
        // later pin access reach it.
        sim_.Install();
        ASSERT_EQ(swd_gpio_init(), 0);
        SWD_Initialize();
        SWD_Configure(1);
        // Other tests leave swdclk set to either pulse shape, so each link test starts from
        // gd32_SWCLK.
        swdclk = gd32_SWCLK;
    }
    void TearDown() override {
        swd_gpio_exit();
        // Every link test must end without contention. The contention test resets the statistics
        // at its end so that its deliberate cases do not fail here.
        EXPECT_EQ(sim_.stats().contention, 0u);
    }

    // Connected, powered, access port 0 bank 0, word accesses with increment at TAR.
    void Open(uint32_t tar) {
        // The asserts in this helper return only from Open, so a failed step does not stop the
        // calling test.
        ASSERT_EQ(SWD_Connect(), SWD_RESP_OK);
        uint32_t power = DP_CTRLSTAT_POWERUP;
        ASSERT_EQ(SWD_DAP_Move(0, DP_CTRLSTAT_WR, &power), SWD_RESP_OK);
        // SELECT 0 picks access port 0 bank 0. The array keeps each value at an address the move
        // can take.
        uint32_t values[3] = {0, 0x23000012, tar};
        ASSERT_EQ(SWD_DAP_Move(0, DP_SELECT_WR, &values[0]), SWD_RESP_OK);
        ASSERT_EQ(SWD_DAP_Move(0, AP_CSW_WR, &values[1]), SWD_RESP_OK);
        ASSERT_EQ(SWD_DAP_Move(0, AP_TAR_WR, &values[2]), SWD_RESP_OK);
    }
    // The next DRW access starts at tar.
    void SetTar(uint32_t tar) { ASSERT_EQ(SWD_DAP_Move(0, AP_TAR_WR, &tar), SWD_RESP_OK); }

    SimSwdTarget sim_{Chip::Stm32};
};

constexpr uint32_t kSram = 0x20000000;

TEST(SwdConnect, SelectsSwdAndReadsIdcodeWithEitherClock) {
    for (swdclk_t pulse : {gd32_SWCLK, stm32_SWCLK}) {
        // A fresh Gd32 target for each pulse shape, so every count below starts at zero and a
        // single connect must select SWD once, reset the line once and read IDCODE into io_word
        // once.
        SimSwdTarget sim(Chip::Gd32); // fresh from power-on, in JTAG mode
        sim.Install();
        ASSERT_EQ(swd_gpio_init(), 0);
        swdclk = pulse;
        io_word = 0;
        EXPECT_EQ(SWD_Connect(), SWD_RESP_OK);
        EXPECT_EQ(io_word, 0x1BA01477u);
        EXPECT_EQ(sim.stats().swd_selections, 1u);
        EXPECT_EQ(sim.stats().line_resets, 1u);
        EXPECT_EQ(sim.stats().dp_reads, 1u);
        EXPECT_EQ(sim.stats().protocol_errors, 0u);
        EXPECT_EQ(sim.stats().contention, 0u);
        // Exiting before the next iteration lets swd_gpio_init reach the next iteration's new
        // target. The loop leaves swdclk on stm32_SWCLK.
        swd_gpio_exit();
    }
}

TEST_F(SwdLink, ALineResetNeedsTwoIdleCyclesBeforeTheFirstRequest) {
    // SW_ShiftPacket opens with one idle cycle of its own.
    const struct {
        uint8_t extra_idle;
        uint8_t result;
    } cases[] = {{0, SWD_RESP_ERROR}, {1, SWD_RESP_OK}, {8, SWD_RESP_OK}};
    ASSERT_EQ(SWD_Connect(), SWD_RESP_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.extra_idle));
        SW_ShiftReset();
        // Zero bits clocked out are idle cycles, and count stays within the eight bits of one
        // byte.
        ShiftByteOut(0, c.extra_idle);
        // 0xA5 is the IDCODE read request, as in the request table above.
        swd_test::Outcome out = Capture([] { return SW_Response(SW_ShiftPacket(0xA5, 1)); });
        EXPECT_EQ(out.rc, c.result);
        // Eight more idle cycles end the round before the next round's line reset.
        SW_ShiftByteOut(0);
    }
}

TEST_F(SwdLink, AutoIncrementWrapsAtTheEndOfItsBlock) {
    // Two words written from the last word of a block with one TAR write: the second wraps to
    // the start of the block, never into the next one. The Cortex-M3 has 4 KiB blocks; ADIv5
    // guarantees no more than 1 KiB.
    for (uint32_t block : {4096u, 1024u}) {
        SCOPED_TRACE(block);
        if (block != 4096) {
            // The simulated target wraps at 4 KiB unless told otherwise, so only the 1 KiB case
            // needs WrapTarAt.
            sim_.WrapTarAt(block);
        }
        const uint32_t zero[2] = {0, 0};
        Open(kSram + block);
        // The move count is one less than the number of words, as in the later tests, so 1 writes
        // zeros at the first two words of the next block. A wrong carry into that block would then
        // show there.
        ASSERT_EQ(SWD_DAP_Move(1, AP_DRW_WR, const_cast<uint32_t *>(zero)), SWD_RESP_OK);
        SetTar(kSram + block - 4);
        uint32_t words[2] = {0x11111111, 0x22222222};
        ASSERT_EQ(SWD_DAP_Move(1, AP_DRW_WR, words), SWD_RESP_OK);
        uint32_t back[2] = {};
        SetTar(kSram);
        ASSERT_EQ(SWD_DAP_Move(0, AP_DRW_RD, &back[0]), SWD_RESP_OK);
        SetTar(kSram + block);
        ASSERT_EQ(SWD_DAP_Move(0, AP_DRW_RD, &back[1]), SWD_RESP_OK);
        // With block 1024 the first word lands at 0x200003FC and the second wraps to 0x20000000,
        // while 0x20000400 keeps its zero.
        EXPECT_EQ(back[0], 0x22222222u);
        EXPECT_EQ(back[1], 0u);
    }
}

// A packet sent bit by bit, as another host might: the request, then every turnaround
// either released or driven low by the host.
TEST_F(SwdLink, AHostDrivingInAnyTurnaroundIsContention) {
    // Selects which turnaround, if any, the host drives low. With no WAIT there is no turnaround
    // after a WAIT to drive.
    enum Driven { kNone, kAfterRequest, kAfterReadData, kAfterWait };
    const struct {
        const char *name;
        Driven driven;
        uint32_t waits;
    } cases[] = {
        {"all released, read", kNone, 0},        {"all released, WAIT", kNone, 1},
        {"after the request", kAfterRequest, 0}, {"after read data", kAfterReadData, 0},
        {"after a WAIT", kAfterWait, 1},
    };
    Open(kSram);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_.ResetStats();
        // The target answers WAIT to this many requests. Here that is the single packet of this
        // case.
        sim_.AnswerWait(c.waits);
        // A driven turnaround holds SWDIO low for one clock and then releases it. A released one
        // just clocks once with SWDIO as input.
        auto turnaround = [](bool drive) {
            if (drive) {
                SetIOLow();
                SetSWDIOasOutput();
                swdclk();
                SetSWDIOasInput();
                return;
            }
            SetSWDIOasInput();
            swdclk();
        };
        SW_ShiftByteOut(SW_Request(AP_DRW_RD));
        turnaround(c.driven == kAfterRequest);
        uint8_t ack = 0;
        // The three acknowledge bits arrive least significant first, as shifted in by ShiftByteIn.
        ShiftByteIn(&ack, 3);
        if (ack == SWD_ACK_OK) {
            uint8_t data = 0;
            // Four bytes and one bit take in the 32 data bits and parity. Their values are not
            // checked.
            for (int i = 0; i < 4; ++i) {
                ShiftByteIn(&data, 8);
            }
            ShiftByteIn(&data, 1);
            turnaround(c.driven == kAfterReadData);
        } else {
            turnaround(c.driven == kAfterWait);
        }
        SW_ShiftByteOut(0);
        EXPECT_EQ(ack, c.waits != 0 ? SWD_ACK_WAIT : SWD_ACK_OK);
        // Any single driven turnaround must be counted as contention exactly once.
        EXPECT_EQ(sim_.stats().contention, c.driven == kNone ? 0u : 1u);
        // The cycle after the read data is no start bit: the next request is answered.
        EXPECT_EQ(SWD_DAP_Move(0, DP_CTRLSTAT_RD, &io_word), SWD_RESP_OK);
        EXPECT_EQ(sim_.stats().protocol_errors, 0u);
    }
    sim_.ResetStats(); // counted on purpose above
}

TEST_F(SwdLink, WithOverrunDetectionAWaitKeepsItsDataPhaseAndSetsStickyOverrun) {
    Open(kSram);
    uint32_t detect = DP_CTRLSTAT_POWERUP | 0x1; // ORUNDETECT
    ASSERT_EQ(SWD_DAP_Move(0, DP_CTRLSTAT_WR, &detect), SWD_RESP_OK);
    sim_.AnswerWait(1);
    // The WAIT answer is logged as an error, and Capture keeps that log out of the test output.
    Capture([] { return SW_ShiftPacket(SW_Request(AP_DRW_RD), 1); });
    // The packet ended with one idle cycle; 32 more make the data phase. Read as requests
    // these bits would be IDCODE reads.
    for (int i = 0; i < 4; ++i) {
        ShiftByteOut(0xA5, 8);
    }
    uint32_t status = 0;
    EXPECT_EQ(SWD_DAP_Move(0, DP_CTRLSTAT_RD, &status), SWD_RESP_OK);
    EXPECT_EQ(status & 0x2u, 0x2u); // STICKYORUN
    EXPECT_EQ(sim_.stats().protocol_errors, 0u);
    // The check after this relies on SWD_ClearErrors leaving a CTRL/STAT value in io_word.
    EXPECT_EQ(SWD_ClearErrors(), SWD_RESP_OK);
    EXPECT_EQ(io_word & 0x2u, 0u);
    EXPECT_EQ(SWD_DAP_Move(0, AP_DRW_RD, &status), SWD_RESP_OK);
}

TEST_F(SwdLink, DebugPortReadsStoreEveryWord) {
    ASSERT_EQ(SWD_Connect(), SWD_RESP_OK);
    uint32_t ids[3] = {};
    // A count of 2 reads three words. Connect's own IDCODE read makes four debug port reads.
    EXPECT_EQ(SWD_DAP_Move(2, DP_IDCODE_RD, ids), SWD_RESP_OK);
    EXPECT_EQ(ids[0], 0x1BA01477u);
    EXPECT_EQ(ids[1], 0x1BA01477u);
    EXPECT_EQ(ids[2], 0x1BA01477u);
    EXPECT_EQ(sim_.stats().dp_reads, 4u);
}

TEST_F(SwdLink, WordsSurviveTheWireBothWaysWithTheirParity) {
    Open(kSram);
    std::vector<uint32_t> words = {0x00000000, 0x00000001, 0x80000000, 0xFFFFFFFF,
                                   0x1BA01477, 0xA5A5A5A5, 0x00000003, 0x7FFFFFFE};
    // A count of size() - 1 writes all eight words.
    ASSERT_EQ(SWD_DAP_Move(words.size() - 1, AP_DRW_WR, words.data()), SWD_RESP_OK);
    SetTar(kSram);
    // Prefilling with 0xDEADBEEF makes any word that is not stored stand out.
    std::vector<uint32_t> back(words.size(), 0xDEADBEEF);
    // Posted reads: one access-port read per word plus RDBUFF, the first answer discarded.
    uint64_t reads_before = sim_.stats().ap_reads + sim_.stats().dp_reads;
    ASSERT_EQ(SWD_DAP_Move(back.size() - 1, AP_DRW_RD, back.data()), SWD_RESP_OK);
    EXPECT_EQ(back, words);
    // Eight access port reads plus the one RDBUFF read give nine.
    EXPECT_EQ(sim_.stats().ap_reads + sim_.stats().dp_reads - reads_before, words.size() + 1);
    EXPECT_EQ(sim_.stats().write_parity_errors, 0u);
}

TEST_F(SwdLink, TheTransferFailsOnTheTwoHundredFiftyFifthWait) {
    const struct {
        uint32_t waits;
        uint8_t result;
    } cases[] = {{3, SWD_RESP_OK}, {254, SWD_RESP_OK}, {255, SWD_RESP_WAIT}};
    Open(kSram);
    uint32_t word = 0x600DF00D;
    // A known word at kSram lets each successful case check what it read.
    ASSERT_EQ(SWD_DAP_Move(0, AP_DRW_WR, &word), SWD_RESP_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.waits);
        SetTar(kSram);
        // Statistics are reset per case, so acks_wait counts only this move's WAITs.
        sim_.ResetStats();
        sim_.AnswerWait(c.waits);
        uint32_t read = 0;
        swd_test::Outcome out = Capture([&] { return SWD_DAP_Move(0, AP_DRW_RD, &read); });
        EXPECT_EQ(out.rc, c.result);
        EXPECT_EQ(sim_.stats().acks_wait, c.waits);
        if (c.result == SWD_RESP_OK) {
            EXPECT_EQ(read, word);
            EXPECT_FALSE(Contains(out.main_log, "ack_error"));
        } else {
            // DP_Type keeps the last acknowledge, so a failed move leaves WAIT there.
            EXPECT_EQ(DP_Type, SWD_ACK_WAIT);
            EXPECT_TRUE(Contains(out.main_log, "[SW_ShiftPacket] ack_error:0x02\r\n"));
        }
    }
}

TEST_F(SwdLink, AParityErrorFailsTheMove) {
    ASSERT_EQ(SWD_Connect(), SWD_RESP_OK);
    // The corruption applies to one read only: the move after the failure reads the real IDCODE
    // again.
    sim_.CorruptNextReadParity();
    uint32_t id = 0;
    swd_test::Outcome out = Capture([&] { return SWD_DAP_Move(0, DP_IDCODE_RD, &id); });
    EXPECT_EQ(out.rc, SWD_RESP_ERROR);
    EXPECT_EQ(DP_Type, SWD_ACK_PARITY);
    EXPECT_TRUE(Contains(out.main_log, "[SW_ShiftPacket] ack_error:0x08\r\n"));
    EXPECT_EQ(SWD_DAP_Move(0, DP_IDCODE_RD, &id), SWD_RESP_OK);
    EXPECT_EQ(id, 0x1BA01477u);
}

TEST_F(SwdLink, ABusErrorFailsItsMoveAndStaysUntilCleared) {
    // The write is posted: only the RDBUFF read that ends the move sees its error.
    for (uint8_t code : {AP_DRW_WR, AP_DRW_RD}) {
        SCOPED_TRACE(int(code));
        // Each iteration connects again from the start, so the second code starts with no sticky
        // error.
        Open(0x60000000); // nothing answers there
        uint32_t word = 0x1234;
        EXPECT_EQ(SWD_DAP_Move(0, code, &word), SWD_RESP_FAULT);
        uint32_t tar = kSram;
        // The sticky error stays set, so even a TAR write is answered FAULT until the errors are
        // cleared.
        EXPECT_EQ(SWD_DAP_Move(0, AP_TAR_WR, &tar), SWD_RESP_FAULT);
        EXPECT_EQ(SWD_ClearErrors(), SWD_RESP_OK);
        EXPECT_EQ(io_word & 0xF00000A2u, 0xF0000000u); // powered, no sticky flag left
        SetTar(kSram);
        // After clearing, a read from SRAM works again.
        EXPECT_EQ(SWD_DAP_Move(0, AP_DRW_RD, &word), SWD_RESP_OK);
    }
}

TEST_F(SwdLink, DisconnectSelectsJtagAndReleasesThePins) {
    ASSERT_EQ(SWD_Connect(), SWD_RESP_OK);
    EXPECT_EQ(SWD_Disconnect(), SWD_RESP_OK);
    EXPECT_EQ(sim_.stats().jtag_selections, 1u);
    uint32_t cfg = sim_.PageRegister(GPIO_PB_CFG0_OFFSET);
    uint32_t pull = sim_.PageRegister(GPIO_PB_PULL0_OFFSET);
    // These are the same field values ResetDebugPins leaves in the pin table test above.
    EXPECT_EQ(Field(cfg, SWD_CLK_PIN, 4), 7u);
    EXPECT_EQ(Field(cfg, SWD_IO_PIN, 4), 7u);
    EXPECT_EQ(Field(pull, SWD_CLK_PIN, 2), 0u);
    EXPECT_EQ(Field(pull, SWD_IO_PIN, 2), 0u);
    // Another connection works from the JTAG side again.
    EXPECT_EQ(SWD_Connect(), SWD_RESP_OK);
}

TEST_F(SwdLink, NoTargetReadsAsAProtocolError) {
    // A muted target never drives SWDIO, so the acknowledge reads back as 0x07 and the connect
    // fails as a protocol error rather than a fault.
    sim_.Mute();
    swd_test::Outcome out = Capture([] { return SWD_Connect(); });
    EXPECT_EQ(out.rc, SWD_RESP_ERROR);
    EXPECT_TRUE(Contains(out.main_log, "[SW_ShiftPacket] ack_error:0x07\r\n"));
}

} // namespace
