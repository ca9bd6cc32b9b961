/*
 * Models an SWD target at pin level behind the GPIO seam: the host's reads and writes of a GPIO
 * page arrive through Read and Write, and each rising edge of the clock pin feeds a
 * selection-sequence detector and a wire state machine. Decoded requests reach Answer and
 * CompleteWrite, which act on the DP registers or the AHB-AP, whose memory accesses go to MemRead
 * and MemWrite over flash, SRAM, option bytes, the flash controller, RCC, the SCS, the ROM table
 * and the debug components. Time is the counter now_ns_, advanced by every register access and by
 * Sleep; flash operations set deadlines that Settle retires lazily before each request or memory
 * access. Programmed option bytes change ob_ at once, but rdprt_ and wrpr_ change only when
 * LoadOptionBytes runs.
 */
#include "swd/sim_swd_target.h"

#include <algorithm>

// The target keeps its own copy of every address and bit it answers to, taken from the
// hardware documents rather than from the programmer's headers, so that a wrong constant on
// the host side shows up as a failing run.

namespace swd_sim {

namespace {

// GPIO page of the AP board.
constexpr uint32_t kCfgOffset = 0x824;
constexpr uint32_t kDataOffset = 0x834;
// Two bits per pin; LineLevel treats the IO pin's field equal to kPullDown as pulled low and any
// other value as high.
constexpr uint32_t kPullOffset = 0x840;
constexpr unsigned kClkPin = 7;
constexpr unsigned kIoPin = 6;
constexpr uint32_t kFuncOutput = 1;
constexpr uint32_t kPullDown = 2;
// Port B comes out of reset with every pin disabled.
constexpr uint32_t kCfgResetValue = 0x77777777;

// One uncached register access of the AP takes about this long.
constexpr uint64_t kAccessNs = 150;

// This many ones in a row is a line reset in WireBit, and the same run arms the selection detector
// in SelectionBit.
constexpr uint32_t kLineResetOnes = 50;
// ADIv5: after a line reset the host gives at least two idle cycles before the first request.
constexpr unsigned kIdleAfterReset = 2;
// Compared with the 16 bits SelectionBit gathers LSB first; bit 0 is the zero that ended the run
// of ones, so both values have bit 0 clear.
constexpr uint32_t kJtagToSwd = 0xE79E;
constexpr uint32_t kSwdToJtag = 0xE73C;

// Each ACK is sent LSB first over three cycles by the Ack state of WireBit.
constexpr uint8_t kAckOk = 1;
constexpr uint8_t kAckWait = 2;
constexpr uint8_t kAckFault = 4;

// Returned for a DP read of address 0, the only request DecodeRequest accepts after a line reset
// while need_idcode_ is set.
constexpr uint32_t kIdcode = 0x1BA01477;
// ApRead returns this for AP register 0xFC and kRomBase for 0xF8; kRomBase with its low twelve
// bits cleared is kRomTable.
constexpr uint32_t kAhbApIdr = 0x24770011;
constexpr uint32_t kRomBase = 0xE00FF003;

// DP CTRL/STAT and ABORT bits.
constexpr uint32_t kCsysPwrUpAck = 1u << 31;
// CtrlStat reports each of these request bits back as its acknowledge at once, so power-up needs
// no waiting.
constexpr uint32_t kCsysPwrUpReq = 1u << 30;
constexpr uint32_t kCdbgPwrUpAck = 1u << 29;
constexpr uint32_t kCdbgPwrUpReq = 1u << 28;
// With this bit set, a WAIT sets the sticky overrun flag, and WAIT or FAULT replies keep a
// 33-cycle data phase that WireBit skips.
constexpr uint32_t kOrunDetect = 1u << 0;
constexpr uint32_t kStickyOrun = 1u << 1;
constexpr uint32_t kStickyCmp = 1u << 4;
constexpr uint32_t kStickyErr = 1u << 5;
constexpr uint32_t kWDataErr = 1u << 7;
// The sticky flags are outside the mask, and so is WDATAERR, so a CTRL/STAT write neither sets nor
// clears them; only ABORT writes in CompleteWrite clear them.
constexpr uint32_t kCtrlStatWritable = 0x5F00FF0D & ~(kStickyOrun | kStickyCmp | kStickyErr);

// Memory map.
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kSramBytes = 20 * 1024;
// Eight 16-bit option words over 16 bytes: ob_[0] is RDP, ob_[1] to ob_[3] feed OBR, ob_[4] to
// ob_[7] hold the four WRP bytes.
constexpr uint32_t kOptionBase = 0x1FFFF800;
constexpr uint32_t kFlashRegs = 0x40022000;
constexpr uint32_t kRccCsr = 0x40021024;
constexpr uint32_t kScsBase = 0xE000E000;
constexpr uint32_t kRomTable = 0xE00FF000;
constexpr uint32_t kDhcsr = 0xE000EDF0;
constexpr uint32_t kDcrsr = 0xE000EDF4;
constexpr uint32_t kDcrdr = 0xE000EDF8;
constexpr uint32_t kDemcr = 0xE000EDFC;
constexpr uint32_t kAircr = 0xE000ED0C;
constexpr uint32_t kCpuid = 0xE000ED00;
// Cortex-M3 r1p1.
constexpr uint32_t kCpuidCortexM3r1p1 = 0x411FC231;
// ITM, DWT and FPB sit in three consecutive 4 KiB blocks, so one range test from kItmBase to the
// end of the FPB block covers all three in MemRead and MemWrite.
constexpr uint32_t kItmBase = 0xE0000000;
constexpr uint32_t kDwtBase = 0xE0001000;
constexpr uint32_t kFpbBase = 0xE0002000;
constexpr uint32_t kComponentBytes = 0x1000;
// DWT_CTRL: four comparators, no trace or cycle-counter options exposed.
constexpr uint32_t kDwtCtrl = 0x40000000;
// FP_CTRL: six instruction and two literal comparators; ENABLE writes only with KEY.
constexpr uint32_t kFpCtrlNumbers = 0x00000260;
// FP_CTRL writes change ENABLE only when this bit is set in the written value.
constexpr uint32_t kFpCtrlKey = 0x2;
constexpr uint32_t kFpRemapRmpspt = 0x20000000;
constexpr uint32_t kDbgMcuCr = 0xE0042004;
// Writes to DBGMCU_CR keep only these bits; the rest read back as zero.
constexpr uint32_t kDbgMcuCrWritable = 0x03FFFFE7;
// CSW: the Cortex-M3 AHB-AP has no packed transfers: AddrInc's upper bit reads as zero.
constexpr uint32_t kCswDeviceEn = 0x40;
constexpr uint32_t kCswAddrIncPacked = 0x20;
constexpr uint32_t kPageBytes = 1024;
// Medium density: one WRP bit protects four pages; the last bit also covers the rest.
constexpr uint32_t kWrpBytes = 4 * kPageBytes;
// Flash size in KiB (F_SIZE) and DBGMCU_IDCODE with the medium-density device id.
constexpr uint32_t kFlashSizeReg = 0x1FFFF7E0;
constexpr uint32_t kDbgMcuIdcode = 0xE0042000;
constexpr uint32_t kDevIdMediumDensity = 0x20036410;

// Flash controller.
constexpr uint32_t kKey1 = 0x45670123;
constexpr uint32_t kKey2 = 0xCDEF89AB;
constexpr uint32_t kSrBsy = 0x01;
constexpr uint32_t kSrPgErr = 0x04;
constexpr uint32_t kSrWrpErr = 0x10;
constexpr uint32_t kSrEop = 0x20;
// CR bits; STRT, LOCK and OPTWRE are outside kCrWritable and FlashRegWrite handles each of them on
// its own terms.
constexpr uint32_t kCrPg = 0x01;
constexpr uint32_t kCrPer = 0x02;
constexpr uint32_t kCrMer = 0x04;
constexpr uint32_t kCrOptPg = 0x10;
constexpr uint32_t kCrOptEr = 0x20;
constexpr uint32_t kCrStrt = 0x40;
constexpr uint32_t kCrLock = 0x80;
constexpr uint32_t kCrOptWre = 0x200;
constexpr uint32_t kCrWritable = 0x1437; // PG PER MER OPTPG OPTER ERRIE EOPIE

// Reset and clock control: PINRSTF, PORRSTF, SFTRSTF, RMVF.
constexpr uint32_t kPinRst = 1u << 26;
constexpr uint32_t kPorRst = 1u << 27;
constexpr uint32_t kSftRst = 1u << 28;
constexpr uint32_t kRmvf = 1u << 24;
constexpr uint32_t kResetFlags = 0xFC000000;

// Core debug.
constexpr uint32_t kDbgKey = 0xA05F;
constexpr uint32_t kSHalt = 1u << 17;
constexpr uint32_t kSRegRdy = 1u << 16;
// ScsRead reports this once after a SystemReset and clears it with that read.
constexpr uint32_t kSResetSt = 1u << 25;
constexpr uint32_t kVcCoreReset = 1u << 0;
// Delay after a reset with vector catch before CoreHalted reports the core stopped.
constexpr uint64_t kHaltAfterResetNs = 100'000;

// Per-chip durations, in nanoseconds, handed to Busy: a flash program, a mass erase, a page erase
// and an option erase.
struct Timing {
    uint64_t program_ns; // one half-word or word
    uint64_t mass_erase_ns;
    uint64_t page_erase_ns;
    uint64_t option_erase_ns;
};
// STM32: 52.5 us per program, 30 ms per erase; GD32: 37.5 us per program, 60 ms per erase.
constexpr Timing kStm32Timing = {52'500, 30'000'000, 30'000'000, 30'000'000};
constexpr Timing kGd32Timing = {37'500, 60'000'000, 60'000'000, 60'000'000};

// Hooks used while no simulator is installed: map fails with ERROR_OPENDEVMEM, reads return zero,
// writes and sleeps do nothing.
int NoHardwareMap(void *, void **) {
    return ERROR_OPENDEVMEM;
}
void NoHardwareUnmap(void *) {}
uint32_t NoHardwareRead(void *, uint32_t) {
    return 0;
}
void NoHardwareWrite(void *, uint32_t, uint32_t) {}
void NoHardwareSleep(void *, uint32_t) {}

const SwdGpioOps_st kNoHardware = {
    .name = "none",
    .map = NoHardwareMap,
    .unmap = NoHardwareUnmap,
    .read = NoHardwareRead,
    .write = NoHardwareWrite,
    .sleep_ms = NoHardwareSleep,
    .ctx = nullptr,
};

// Any program that carries the simulator starts without a way to /dev/mem.
const bool kNoHardwareInstalled = [] {
    // Runs during static initialisation of this file, so the seam points at the failing hooks
    // until some SimSwdTarget calls Install.
    swd_gpio_set_ops(&kNoHardware);
    return true;
}();

// 1 when the value has an odd number of ones, which is the SWD parity bit for data and for the
// request's four header bits.
int Parity(uint32_t value) {
    return __builtin_parity(value);
}

// Peripheral and component identification of a CoreSight-style component: PID4 at 0xFD0,
// PID0-PID3 at 0xFE0, CID0-CID3 at 0xFF0 (ARMv7-M, debug component identification).
struct ComponentId {
    // Only PID0, PID1, PID2 and PID4 are stored; PID3 falls into IdRegister's default case and
    // reads zero.
    uint8_t pid0, pid1, pid2, pid4;
    uint8_t component_class; // 0x1 ROM table, 0xE generic IP
};

// Returns true with the value for any offset from 0xFD0 up, the identification block, and false
// below it so the caller serves the component's own registers; CID1 carries the component class in
// its upper nibble, e.g. class 0xE reads as 0xE0.
bool IdRegister(const ComponentId &id, uint32_t offset, uint32_t *value) {
    switch (offset) {
    case 0xFD0:
        *value = id.pid4;
        return true;
    case 0xFE0:
        *value = id.pid0;
        return true;
    case 0xFE4:
        *value = id.pid1;
        return true;
    case 0xFE8:
        *value = id.pid2;
        return true;
    case 0xFF0:
        *value = 0x0D;
        return true;
    case 0xFF4:
        *value = static_cast<uint32_t>(id.component_class) << 4;
        return true;
    case 0xFF8:
        *value = 0x05;
        return true;
    case 0xFFC:
        *value = 0xB1;
        return true;
    default:
        // The other identification registers read as zero; below them is the component.
        *value = 0;
        // Unlisted offsets at or above 0xFD0, such as 0xFD4 or 0xFEC, are claimed and read zero
        // instead of falling through to the component.
        return offset >= 0xFD0;
    }
}

// The Cortex-M3's own components, as its technical reference manual lists them.
constexpr ComponentId kScsId = {0x00, 0xB0, 0x0B, 0x04, 0xE};
constexpr ComponentId kItmId = {0x01, 0xB0, 0x3B, 0x04, 0xE};
constexpr ComponentId kDwtId = {0x02, 0xB0, 0x3B, 0x04, 0xE};
constexpr ComponentId kFpbId = {0x03, 0xB0, 0x2B, 0x04, 0xE};

// Every chip other than Gd32, OtherMaker included, uses the STM32 timing.
const Timing &TimingOf(Chip chip) {
    return chip == Chip::Gd32 ? kGd32Timing : kStm32Timing;
}

} // namespace

// The ops table carries this as its context, so a target must stay at one address while it is
// installed; the constructor fills the tables but does not install them.
SimSwdTarget::SimSwdTarget(Chip chip, uint32_t flash_bytes)
    : chip_(chip), flash_(flash_bytes, 0xFF), sram_(kSramBytes, 0) {
    (void)kNoHardwareInstalled;
    ops_ = SwdGpioOps_st{
        .name = "sim",
        .map = Map,
        .unmap = Unmap,
        .read = Read,
        .write = Write,
        .sleep_ms = Sleep,
        .ctx = this,
    };
    // Every port B pin starts disabled, so the host neither drives SWDIO nor makes clock edges
    // until it selects the output function.
    page_[kCfgOffset / 4] = kCfgResetValue;
    // 64 KiB of flash gives 64.
    flash_size_kib_ = static_cast<uint16_t>(flash_bytes / 1024);
    // Erased option bytes but an unprotected RDP, each stored with its complement.
    ob_.fill(0x00FF);
    // Low byte 0xA5 means unprotected to LoadOptionBytes; the WRP words left at 0x00FF give wrpr_
    // all ones, so no page starts write-protected.
    ob_[0] = 0x5AA5;
    LoadOptionBytes();
    // The power-on and pin reset flags, which a host clears through RMVF.
    rcc_csr_ = kPorRst | kPinRst;
}

SimSwdTarget::~SimSwdTarget() {
    // Restores the failing hooks only if this target's ops are the installed ones, so destroying a
    // replaced target leaves the newer one in place.
    if (swd_gpio_get_ops() == &ops_) {
        swd_gpio_set_ops(&kNoHardware);
    }
}

void SimSwdTarget::Install() {
    swd_gpio_set_ops(&ops_);
}

void SimSwdTarget::SetReadProtected(bool on) {
    // RDP low byte 0x00 reads as protected after the load, 0xA5 as unprotected; each word holds
    // the complement in its high byte.
    ob_[0] = on ? 0xFF00 : 0x5AA5;
    LoadOptionBytes();
}

void SimSwdTarget::SetWriteProtection(uint32_t wrp) {
    for (unsigned i = 0; i < 4; ++i) {
        // Byte i of wrp goes to ob_[4 + i] beside its complement; wrp 0xFFFFFFFE gives ob_[4] =
        // 0x01FE, so bit 0 of wrpr_ clears and flash offsets 0 to 0xFFF become write-protected.
        auto byte = static_cast<uint8_t>(wrp >> (8 * i));
        ob_[4 + i] = static_cast<uint16_t>((~byte & 0xFF) << 8 | byte);
    }
    LoadOptionBytes();
}

// Completes a pending vector-catch halt once time reaches halt_at_ns_, where zero means none is
// pending; it is non-const because it changes the halt state.
bool SimSwdTarget::CoreHalted() {
    if (!halted_ && halt_at_ns_ != 0 && now_ns_ >= halt_at_ns_) {
        halted_ = true;
        halt_at_ns_ = 0;
    }
    return halted_;
}

uint32_t SimSwdTarget::CtrlStat() const {
    uint32_t value = ctrlstat_;
    if ((value & kCsysPwrUpReq) != 0) {
        value |= kCsysPwrUpAck;
    }
    if ((value & kCdbgPwrUpReq) != 0) {
        value |= kCdbgPwrUpAck;
    }
    return value;
}

// --- GPIO page -------------------------------------------------------------------------------

int SimSwdTarget::Map(void *ctx, void **base) {
    // A non-zero map_result_ makes mapping fail with that code. The base points at page_, but only
    // accesses through Read and Write advance the clock and can produce edges.
    auto *self = static_cast<SimSwdTarget *>(ctx);
    if (self->map_result_ != 0) {
        return self->map_result_;
    }
    *base = self->page_.data();
    return 0;
}

void SimSwdTarget::Unmap(void *) {}

uint32_t SimSwdTarget::Read(void *ctx, uint32_t offset) {
    return static_cast<SimSwdTarget *>(ctx)->GpioRead(offset);
}

void SimSwdTarget::Write(void *ctx, uint32_t offset, uint32_t value) {
    static_cast<SimSwdTarget *>(ctx)->GpioWrite(offset, value);
}

void SimSwdTarget::Sleep(void *ctx, uint32_t ms) {
    auto *self = static_cast<SimSwdTarget *>(ctx);
    // Nothing sleeps: each request is recorded and time moves on by that much, e.g. 5 ms adds
    // 5'000'000 ns.
    self->sleeps_ms_.push_back(ms);
    self->now_ns_ += static_cast<uint64_t>(ms) * 1'000'000;
}

// Pin 6 with four bits per pin is bits 24 to 27 of the word at offset / 4.
uint32_t SimSwdTarget::PinField(uint32_t offset, unsigned pin, unsigned bits) const {
    return (page_[offset / 4] >> (pin * bits)) & ((1u << bits) - 1);
}

bool SimSwdTarget::HostDrivesIo() const {
    // Only the output function counts as the host driving; input (0) and the disabled reset value
    // (7) leave SWDIO to the target or the pull.
    return PinField(kCfgOffset, kIoPin, 4) == kFuncOutput;
}

int SimSwdTarget::LineLevel() const {
    // Host output wins over the target's output, then the pull; any contention is counted in
    // GpioWrite and RisingEdge, not here.
    if (HostDrivesIo()) {
        return static_cast<int>(PinField(kDataOffset, kIoPin, 1));
    }
    if (target_drive_) {
        return target_bit_;
    }
    // The target's pull-up holds an undriven line high unless the host pulls harder.
    return PinField(kPullOffset, kIoPin, 2) == kPullDown ? 0 : 1;
}

uint32_t SimSwdTarget::GpioRead(uint32_t offset) {
    ++stats_.reg_reads;
    // Every access costs kAccessNs of target time, so the host's own pace sets how much flash time
    // passes between bits.
    now_ns_ += kAccessNs;
    uint32_t value = page_[offset / 4];
    // While the host does not drive SWDIO, its data bit reads the line, which is how the host
    // samples the target's ACK and read data.
    if (offset == kDataOffset && !HostDrivesIo()) {
        value = (value & ~(1u << kIoPin)) | (static_cast<uint32_t>(LineLevel()) << kIoPin);
    }
    return value;
}

void SimSwdTarget::GpioWrite(uint32_t offset, uint32_t value) {
    ++stats_.reg_writes;
    now_ns_ += kAccessNs;
    uint32_t old = page_[offset / 4];
    page_[offset / 4] = value;
    // Switching SWDIO to output while the target still drives it is contention.
    if (offset == kCfgOffset && HostDrivesIo() && target_drive_) {
        ++stats_.contention;
    }
    bool clk_output = PinField(kCfgOffset, kClkPin, 4) == kFuncOutput;
    // An edge is only a data-register write taking the clock bit from 0 to 1 while the clock pin
    // is an output; writing 0x00 then 0x80 makes one edge, configuration writes make none.
    if (offset == kDataOffset && clk_output && (old & (1u << kClkPin)) == 0 &&
        (value & (1u << kClkPin)) != 0) {
        RisingEdge();
    }
}

// --- Wire ------------------------------------------------------------------------------------

void SimSwdTarget::RisingEdge() {
    ++stats_.rising_edges;
    if (HostDrivesIo() && target_drive_) {
        ++stats_.contention;
    }
    int bit = LineLevel();
    // ones_ counts consecutive ones including this edge, so a zero resets it; SelectionBit gets
    // the count before the zero to know whether a reset run came first.
    uint32_t ones_before = ones_;
    ones_ = bit != 0 ? ones_ + 1 : 0;
    // While muted_ is set the target counts edges and ones but answers nothing.
    if (muted_) {
        return;
    }
    SelectionBit(bit, ones_before);
    // Selection sequences are watched in every mode, so a new JTAG-to-SWD sequence re-selects SWD;
    // WireBit sees the same bits too.
    if (mode_ == Mode::Swd) {
        WireBit(bit);
    }
}

// The 16-bit selection sequences count only right after a run of at least 50 ones.
void SimSwdTarget::SelectionBit(int bit, uint32_t ones_before) {
    // Collection starts only at a zero that follows at least 50 ones; that zero becomes bit 0.
    if (sel_bits_ == 0) {
        if (bit == 0 && ones_before >= kLineResetOnes) {
            sel_value_ = 0;
            sel_bits_ = 1;
        }
        return;
    }
    sel_value_ |= static_cast<uint32_t>(bit) << sel_bits_;
    if (++sel_bits_ < 16) {
        return;
    }
    sel_bits_ = 0;
    if (sel_value_ == kJtagToSwd) {
        // With fail_reconnect_ set, an SWD selection after any option byte was programmed mutes
        // the target instead of selecting.
        if (fail_reconnect_ && options_changed_) {
            muted_ = true;
            return;
        }
        ++stats_.swd_selections;
        mode_ = Mode::Swd;
        // A fresh selection leaves the wire locked until WireBit sees a line reset, so a host must
        // send 50 ones after the sequence.
        wire_ = Wire::Lockout;
        target_drive_ = false;
    } else if (sel_value_ == kSwdToJtag) {
        ++stats_.jtag_selections;
        mode_ = Mode::Jtag;
        target_drive_ = false;
    }
}

// Called at each rising edge with the level the target sampled. The target changes its own
// output right after the edge, so what it sets here is what the host samples before the next.
void SimSwdTarget::WireBit(int bit) {
    // Checked before the state, so 50 ones reset the wire from any state; line_resets counts only
    // the entry into Reset, not every further one.
    if (ones_ >= kLineResetOnes) {
        if (wire_ != Wire::Reset) {
            ++stats_.line_resets;
        }
        wire_ = Wire::Reset;
        target_drive_ = false;
        need_idcode_ = true;
        idle_after_reset_ = 0;
        return;
    }
    switch (wire_) {
    case Wire::Lockout:
        return;
    case Wire::Reset:
        // The zero that ends the reset run is the first idle cycle.
        if (bit == 0) {
            idle_after_reset_ = 1;
            wire_ = Wire::Idle;
        }
        return;
    case Wire::Idle:
        if (bit == 0) {
            idle_after_reset_ = std::min(idle_after_reset_ + 1, kIdleAfterReset);
            return;
        }
        // A start bit after fewer than two idle cycles since the reset is a protocol error and
        // locks the wire until the next line reset.
        if (idle_after_reset_ < kIdleAfterReset) {
            ++stats_.protocol_errors;
            wire_ = Wire::Lockout;
            return;
        }
        // The start bit is bit 0 of request_; seven more edges fill bits 1 to 7.
        request_ = 1;
        request_bits_ = 1;
        wire_ = Wire::Request;
        return;
    case Wire::Request:
        request_ |= static_cast<uint32_t>(bit) << request_bits_;
        if (++request_bits_ == 8) {
            DecodeRequest();
        }
        return;
    case Wire::TrnAck:
        // The edge that ends the turnaround is where the target starts driving: ACK bit 0 is set
        // now and sampled at the next edge.
        Turnaround();
        target_drive_ = true;
        target_bit_ = ack_ & 1;
        ack_bits_ = 1;
        wire_ = Wire::Ack;
        return;
    case Wire::Ack:
        if (ack_bits_ < 3) {
            target_bit_ = (ack_ >> ack_bits_++) & 1;
            return;
        }
        // A read answered OK goes straight on to data bit 0 with no turnaround; any other ACK or a
        // write releases the line for a turnaround.
        if (ack_ == kAckOk && pending_read_) {
            target_bit_ = static_cast<int>(rdata_ & 1);
            data_bits_ = 1;
            wire_ = Wire::ReadData;
            return;
        }
        target_drive_ = false;
        wire_ = (ack_ == kAckOk) ? Wire::TrnWrite : Wire::TrnEnd;
        return;
    case Wire::ReadData:
        if (data_bits_ < 32) {
            target_bit_ = static_cast<int>((rdata_ >> data_bits_++) & 1);
        } else if (data_bits_ == 32) {
            // After bits 0 to 31 comes the parity bit, flipped once when a test asked for
            // corrupted parity; the edge after it releases the line.
            target_bit_ = Parity(rdata_) ^ parity_flip_;
            ++data_bits_;
        } else {
            // The parity cycle is over; the turnaround that follows is nobody's.
            target_drive_ = false;
            wire_ = Wire::TrnEnd;
        }
        return;
    case Wire::TrnWrite:
        Turnaround();
        wdata_ = 0;
        data_bits_ = 0;
        wire_ = Wire::WriteData;
        return;
    case Wire::WriteData:
        if (data_bits_ < 32) {
            wdata_ |= static_cast<uint32_t>(bit) << data_bits_++;
            return;
        }
        // A parity mismatch drops the write and sets WDATAERR, which Sticky turns into FAULT for
        // later AP accesses until ABORT clears it.
        if (bit == Parity(wdata_)) {
            CompleteWrite();
        } else {
            ++stats_.write_parity_errors;
            ctrlstat_ |= kWDataErr;
        }
        // No turnaround after write data: the host keeps the line, so the next cycle is idle.
        wire_ = Wire::Idle;
        return;
    case Wire::TrnEnd:
        Turnaround();
        // With overrun detection a WAIT or FAULT still has its data phase, which is ignored.
        if (ack_ != kAckOk && (ctrlstat_ & kOrunDetect) != 0) {
            data_bits_ = 0;
            wire_ = Wire::OverrunData;
        } else {
            wire_ = Wire::Idle;
        }
        return;
    case Wire::OverrunData:
        if (++data_bits_ == 33) {
            wire_ = Wire::Idle;
        }
        return;
    }
}

// The cycle that ended at this edge was a turnaround: neither side may drive SWDIO in it.
void SimSwdTarget::Turnaround() {
    // Counts contention when the host has SWDIO as an output during a turnaround cycle.
    if (HostDrivesIo()) {
        ++stats_.contention;
    }
}

// Bit 0 start, 1 APnDP, 2 RnW, 3 and 4 A[3:2], 5 parity over bits 1 to 4, 6 stop (0), 7 park (1).
// An IDCODE read arrives as 0xA5: header bits 0b0010, one bit set, parity 1.
void SimSwdTarget::DecodeRequest() {
    bool ap = (request_ >> 1) & 1;
    bool read = (request_ >> 2) & 1;
    unsigned a = (request_ >> 3) & 3;
    int parity = (request_ >> 5) & 1;
    bool framed = ((request_ >> 6) & 1) == 0 && ((request_ >> 7) & 1) == 1;
    bool idcode_read = !ap && read && a == 0;
    // A bad frame or parity, or anything but an IDCODE read first after a line reset, locks the
    // wire.
    if (!framed || parity != Parity((request_ >> 1) & 0xF) || (need_idcode_ && !idcode_read)) {
        ++stats_.protocol_errors;
        wire_ = Wire::Lockout;
        return;
    }
    pending_ap_ = ap;
    pending_read_ = read;
    pending_a_ = a;
    // The ACK is decided here, at the eighth request bit, so target time at this moment decides
    // whether the reply is WAIT.
    ack_ = Answer(ap, read, a);
    wire_ = Wire::TrnAck;
}

uint8_t SimSwdTarget::Answer(bool ap, bool read, unsigned a) {
    // Settle first, so a flash operation that has finished by now no longer holds the bus.
    Settle();
    bool rdbuff = !ap && read && a == 3;
    // Only AP accesses and RDBUFF reads can get WAIT or FAULT; other DP accesses are always
    // answered OK.
    if (ap || rdbuff) {
        bool wait = false;
        if (wait_inject_ > 0) {
            --wait_inject_;
            wait = true;
        } else if (slow_left_ > 0) {
            --slow_left_;
            wait = true;
        } else {
            wait = now_ns_ < ap_busy_until_ns_;
        }
        if (wait) {
            ++stats_.acks_wait;
            // With overrun detection a WAIT is an overrun.
            if ((ctrlstat_ & kOrunDetect) != 0) {
                ctrlstat_ |= kStickyOrun;
            }
            return kAckWait;
        }
        // After an access that did not wait, slow_left_ is refilled, so each AP access sees
        // slow_waits_ WAITs before its OK.
        slow_left_ = slow_waits_;
        // A sticky error faults AP accesses and RDBUFF reads alike; only AP accesses also need
        // both power acknowledges.
        if (Sticky() || (ap && !Powered())) {
            ++stats_.acks_fault;
            return kAckFault;
        }
    }
    // parity_flip_ is cleared on every answer, so a requested corruption affects only the next
    // read's parity.
    parity_flip_ = 0;
    if (!read) {
        ++(ap ? stats_.ap_writes : stats_.dp_writes);
        return kAckOk;
    }
    ++(ap ? stats_.ap_reads : stats_.dp_reads);
    if (corrupt_parity_) {
        corrupt_parity_ = false;
        parity_flip_ = 1;
    }
    if (ap) {
        // Posted: this packet carries the previous read, this read lands in RDBUFF.
        rdata_ = rdbuff_;
        // The register is SELECT's APBANKSEL (bits 7:4) with A: SELECT 0xF0 and A = 3 give 0xFC,
        // the IDR.
        rdbuff_ = ApRead(((select_ >> 4) & 0xF) << 4 | a << 2);
        return kAckOk;
    }
    switch (a) {
    case 0:
        need_idcode_ = false;
        rdata_ = kIdcode;
        break;
    case 1:
        rdata_ = CtrlStat();
        break;
    // RESEND repeats the last read data unchanged.
    case 2: // RESEND
        break;
    default:
        rdata_ = rdbuff_;
        break;
    }
    return kAckOk;
}

void SimSwdTarget::CompleteWrite() {
    // Runs only after the data parity checked, so a corrupted write has no effect.
    if (pending_ap_) {
        ApWrite(((select_ >> 4) & 0xF) << 4 | pending_a_ << 2, wdata_);
        return;
    }
    switch (pending_a_) {
    case 0: // ABORT
        if ((wdata_ & 0x01) != 0) {
            // DAPABORT ends the bus hold at once, so the next AP access is not answered WAIT for a
            // flash program still in progress.
            ap_busy_until_ns_ = 0;
        }
        if ((wdata_ & 0x02) != 0) {
            ctrlstat_ &= ~kStickyCmp;
        }
        if ((wdata_ & 0x04) != 0) {
            ctrlstat_ &= ~kStickyErr;
        }
        if ((wdata_ & 0x08) != 0) {
            ctrlstat_ &= ~kWDataErr;
        }
        if ((wdata_ & 0x10) != 0) {
            ctrlstat_ &= ~kStickyOrun;
        }
        break;
    case 1:
        ctrlstat_ = (ctrlstat_ & ~kCtrlStatWritable) | (wdata_ & kCtrlStatWritable);
        break;
    case 2:
        // A non-zero APSEL in bits 31:24 selects an AP that ApRead answers with zero and ApWrite
        // ignores.
        select_ = wdata_;
        break;
    default:
        break;
    }
}

// --- Access port -----------------------------------------------------------------------------

bool SimSwdTarget::Powered() const {
    // True once both power-up requests are set, because CtrlStat derives each acknowledge from its
    // request.
    return (CtrlStat() & (kCsysPwrUpAck | kCdbgPwrUpAck)) == (kCsysPwrUpAck | kCdbgPwrUpAck);
}

bool SimSwdTarget::Sticky() const {
    // STICKYCMP is not included, so a set compare flag does not fault.
    return (ctrlstat_ & (kStickyErr | kWDataErr | kStickyOrun)) != 0;
}

unsigned SimSwdTarget::TransferBytes() const {
    // CSW size 0 is a byte, 1 a half-word, and every other value, reserved ones too, is treated as
    // a word.
    switch (csw_ & 7) {
    case 0:
        return 1;
    case 1:
        return 2;
    default:
        return 4;
    }
}

// Past its implemented block the increment wraps to the start of the block.
void SimSwdTarget::IncrementTar() {
    // Only AddrInc single (1) increments. With a mask of 0x3FF, TAR 0x200003FC plus 4 wraps to
    // 0x20000000.
    if (((csw_ >> 4) & 3) == 1) {
        tar_ = (tar_ & ~tar_increment_mask_) | ((tar_ + TransferBytes()) & tar_increment_mask_);
    }
}

uint32_t SimSwdTarget::ApRead(unsigned reg) {
    if ((select_ >> 24) != 0) {
        return 0;
    }
    switch (reg) {
    case 0x00:
        return csw_ | kCswDeviceEn;
    case 0x04:
        return tar_;
    case 0x0C: {
        // A failed DRW read still returns zero, sets the sticky error and advances TAR.
        uint32_t value = 0;
        if (!MemRead(tar_, &value)) {
            BusError();
        }
        IncrementTar();
        return value;
    }
    case 0xF8:
        return kRomBase;
    case 0xFC:
        return kAhbApIdr;
    default:
        // Banked registers address TAR's 16-byte-aligned base plus the bank offset and leave TAR
        // unchanged.
        if (reg >= 0x10 && reg <= 0x1C) {
            uint32_t value = 0;
            if (!MemRead((tar_ & ~0xFu) | (reg & 0xC), &value)) {
                BusError();
            }
            return value;
        }
        return 0;
    }
}

void SimSwdTarget::ApWrite(unsigned reg, uint32_t value) {
    if ((select_ >> 24) != 0) {
        return;
    }
    switch (reg) {
    case 0x00:
        csw_ = value & ~(kCswDeviceEn | kCswAddrIncPacked);
        return;
    case 0x04:
        tar_ = value;
        return;
    case 0x0C:
        if (!MemWrite(tar_, value)) {
            BusError();
        }
        IncrementTar();
        return;
    default:
        if (reg >= 0x10 && reg <= 0x1C) {
            uint32_t saved = tar_;
            // TAR is swapped for the banked address only for the call and restored after, so
            // banked writes do not move TAR.
            tar_ = (tar_ & ~0xFu) | (reg & 0xC);
            if (!MemWrite(tar_, value)) {
                BusError();
            }
            tar_ = saved;
        }
        return;
    }
}

// --- Chip ------------------------------------------------------------------------------------

void SimSwdTarget::BusError() {
    // The sticky error faults every later AP access until ABORT's STKERRCLR clears it.
    ++stats_.bus_errors;
    ctrlstat_ |= kStickyErr;
}

// A new operation queues behind one in progress. A program operation holds the bus for its
// own duration only; an erase leaves it free for status polls.
void SimSwdTarget::Busy(uint64_t duration_ns, bool holds_bus) {
    // Queues behind a pending operation: at t=1000 with one ending at 50000, a program runs to
    // 102500. stay_busy_ makes it never finish. A bus hold starts from now, not from the queued
    // start.
    uint64_t start = op_pending_ ? std::max(now_ns_, busy_until_ns_) : now_ns_;
    op_pending_ = true;
    busy_until_ns_ = stay_busy_ ? UINT64_MAX : start + duration_ns;
    flash_sr_ |= kSrBsy;
    if (holds_bus) {
        ap_busy_until_ns_ = std::max(ap_busy_until_ns_, now_ns_ + duration_ns);
    }
}

void SimSwdTarget::Settle() {
    // The operation is retired only when someone accesses the target, so BSY, EOP and STRT change
    // at the first access after the deadline.
    if (op_pending_ && now_ns_ >= busy_until_ns_) {
        op_pending_ = false;
        flash_sr_ = (flash_sr_ & ~kSrBsy) | kSrEop;
        flash_cr_ &= ~kCrStrt;
    }
    CoreHalted();
}

bool SimSwdTarget::MemRead(uint32_t address, uint32_t *value) {
    Settle();
    // Reads are word-aligned whatever the CSW size; the host picks its byte lanes from the whole
    // word.
    uint32_t aligned = address & ~3u;
    if (aligned == fault_read_address_) {
        return false;
    }
    auto word_of = [&](const std::vector<uint8_t> &bytes, uint32_t offset) {
        return static_cast<uint32_t>(bytes[offset]) |
               static_cast<uint32_t>(bytes[offset + 1]) << 8 |
               static_cast<uint32_t>(bytes[offset + 2]) << 16 |
               static_cast<uint32_t>(bytes[offset + 3]) << 24;
    };
    if (aligned >= kFlashBase && aligned - kFlashBase < flash_.size()) {
        // Flash is closed to the debugger while read protection is loaded.
        if (rdprt_) {
            return false;
        }
        // Reads stall the bus while the flash is busy.
        if (op_pending_) {
            // The current read still returns data, but the next AP access or RDBUFF read gets WAIT
            // until the flash operation ends.
            ap_busy_until_ns_ = std::max(ap_busy_until_ns_, busy_until_ns_);
        }
        *value = word_of(flash_, aligned - kFlashBase);
        return true;
    }
    if (aligned >= kSramBase && aligned - kSramBase < sram_.size()) {
        *value = word_of(sram_, aligned - kSramBase);
        return true;
    }
    if (aligned >= kOptionBase && aligned < kOptionBase + 16) {
        // Two option words per word address: 0x1FFFF804 gives index 2, so ob_[2] in the low half
        // and ob_[3] in the high; the last word uses ob_[6] and ob_[7].
        unsigned index = (aligned - kOptionBase) / 2;
        *value = ob_[index] | static_cast<uint32_t>(ob_[index + 1]) << 16;
        return true;
    }
    if (aligned == kFlashSizeReg) {
        *value = 0xFFFF0000u | flash_size_kib_;
        return true;
    }
    if (aligned == kDbgMcuIdcode) {
        *value = kDevIdMediumDensity;
        return true;
    }
    if (aligned == kDbgMcuCr) {
        *value = dbgmcu_cr_;
        return true;
    }
    if (aligned >= kItmBase && aligned < kFpbBase + kComponentBytes) {
        *value = DebugComponentRead(aligned);
        return true;
    }
    if (aligned >= kFlashRegs && aligned < kFlashRegs + 0x24) {
        return FlashRegRead(aligned - kFlashRegs, value);
    }
    if (aligned == kRccCsr) {
        *value = rcc_csr_;
        return true;
    }
    if (aligned >= kScsBase && aligned < kScsBase + 0x1000) {
        *value = ScsRead(aligned);
        return true;
    }
    if (aligned >= kRomTable && aligned < kRomTable + 0x1000) {
        *value = RomRead(aligned);
        return true;
    }
    // Unmapped addresses fail, which ApRead and ApWrite report as a bus error.
    return false;
}

bool SimSwdTarget::MemWrite(uint32_t address, uint32_t value) {
    Settle();
    // A zero fault_write_bits_ fails every write to the chosen word; otherwise only writes setting
    // one of those bits fail.
    if ((address & ~3u) == fault_write_address_ &&
        (fault_write_bits_ == 0 || (value & fault_write_bits_) != 0)) {
        return false;
    }
    unsigned bytes = TransferBytes();
    // Flash and option writes keep the unaligned address because bit 1 selects which half of the
    // value is written.
    if (address >= kFlashBase && address - kFlashBase < flash_.size()) {
        return FlashWrite(address, value);
    }
    if (address >= kOptionBase && address < kOptionBase + 16) {
        return OptionWrite(address, value);
    }
    uint32_t aligned = address & ~3u;
    if (address >= kSramBase && address - kSramBase < sram_.size()) {
        // Each byte comes from its AHB lane: a half-word write to 0x20000002 stores value bits 16
        // to 31.
        uint32_t first = (bytes == 4) ? aligned : address & ~(bytes - 1);
        for (unsigned i = 0; i < bytes; ++i) {
            uint32_t at = first + i;
            sram_[at - kSramBase] = static_cast<uint8_t>(value >> (8 * (at & 3)));
        }
        return true;
    }
    // Every remaining region takes only 32-bit writes; narrower ones are bus errors.
    if (bytes != 4) {
        return false;
    }
    if (aligned >= kFlashRegs && aligned < kFlashRegs + 0x24) {
        return FlashRegWrite(aligned - kFlashRegs, value);
    }
    if (aligned == kRccCsr) {
        if ((value & kRmvf) != 0) {
            rcc_csr_ &= ~kResetFlags;
        }
        return true;
    }
    if (aligned >= kScsBase && aligned < kScsBase + 0x1000) {
        ScsWrite(aligned, value);
        return true;
    }
    if (aligned == kDbgMcuCr) {
        dbgmcu_cr_ = value & kDbgMcuCrWritable;
        return true;
    }
    if (aligned >= kItmBase && aligned < kFpbBase + kComponentBytes) {
        DebugComponentWrite(aligned, value);
        return true;
    }
    return false;
}

// Offsets without a case, such as 0 and 0x18, read zero; SR reads are counted so tests can see how
// often the host polled.
bool SimSwdTarget::FlashRegRead(uint32_t offset, uint32_t *value) {
    switch (offset) {
    case 0x0C:
        ++stats_.flash_sr_reads;
        *value = flash_sr_;
        return true;
    case 0x10:
        *value = flash_cr_;
        return true;
    case 0x14:
        *value = flash_ar_;
        return true;
    case 0x1C: // OBR: RDPRT, the user byte, Data0 and Data1 as loaded
        *value = (rdprt_ ? 0x02u : 0u) | static_cast<uint32_t>(ob_[1] & 0xFF) << 2 |
                 static_cast<uint32_t>(ob_[2] & 0xFF) << 10 |
                 static_cast<uint32_t>(ob_[3] & 0xFF) << 18;
        return true;
    case 0x20: // WRPR, as loaded
        *value = wrpr_;
        return true;
    default:
        *value = 0;
        return true;
    }
}

bool SimSwdTarget::FlashRegWrite(uint32_t offset, uint32_t value) {
    switch (offset) {
    // Returning false makes the write a bus error; keys_locked_out_ clears only in SystemReset.
    case 0x04: // KEYR: a wrong key locks the controller until the next reset
        if (keys_locked_out_) {
            return false;
        }
        if (key_stage_ == 0 && value == kKey1) {
            key_stage_ = 1;
        } else if (key_stage_ == 1 && value == kKey2) {
            key_stage_ = 0;
            flash_cr_ &= ~kCrLock;
        } else {
            keys_locked_out_ = true;
            flash_cr_ |= kCrLock;
            return false;
        }
        return true;
    case 0x08: // OPTKEYR, with the controller unlocked
        // Ignored without error while the controller is locked; a wrong option key restarts the
        // sequence and faults but does not lock out.
        if ((flash_cr_ & kCrLock) != 0) {
            return true;
        }
        if (opt_key_stage_ == 0 && value == kKey1) {
            opt_key_stage_ = 1;
        } else if (opt_key_stage_ == 1 && value == kKey2) {
            opt_key_stage_ = 0;
            flash_cr_ |= kCrOptWre;
        } else {
            opt_key_stage_ = 0;
            return false;
        }
        return true;
    case 0x0C: // SR: error and end flags clear by writing one
        // Write one to clear, for the error and EOP flags only; BSY is unaffected.
        flash_sr_ &= ~(value & (kSrPgErr | kSrWrpErr | kSrEop));
        return true;
    case 0x10: {
        // A locked controller ignores every CR write, one setting LOCK included.
        if ((flash_cr_ & kCrLock) != 0) {
            return true;
        }
        uint32_t cr = (flash_cr_ & ~kCrWritable) | (value & kCrWritable);
        // LOCK can be set here but never cleared, OPTWRE cleared but never set; only the key
        // sequences unlock them.
        if ((value & kCrLock) != 0) {
            cr |= kCrLock;
        }
        if ((value & kCrOptWre) == 0) {
            cr &= ~kCrOptWre;
        }
        flash_cr_ = cr;
        // STRT while an operation is pending starts nothing and is not queued, though the other
        // written bits are kept.
        if ((value & kCrStrt) != 0 && !op_pending_) {
            StartFlashOperation(cr);
        }
        return true;
    }
    case 0x14:
        flash_ar_ = value;
        return true;
    default:
        return true;
    }
}

// MER takes priority over PER, then OPTER; STRT with only PG does nothing, since programming
// happens on flash writes. Contents change at once and the timing only models BSY; a refusal sets
// WRPRTERR with neither BSY nor EOP.
void SimSwdTarget::StartFlashOperation(uint32_t cr) {
    const Timing &timing = TimingOf(chip_);
    if ((cr & kCrMer) != 0) {
        // A mass erase that would take a protected page is refused as a whole.
        bool any_protected = false;
        // One offset per 4 KiB group is enough, since each WRP bit covers one group.
        for (uint32_t offset = 0; offset < flash_.size(); offset += kWrpBytes) {
            any_protected = any_protected || WriteProtected(offset);
        }
        if (rdprt_ || any_protected) {
            flash_sr_ |= kSrWrpErr;
            return;
        }
        std::fill(flash_.begin(), flash_.end(), 0xFF);
        ++stats_.mass_erases;
        flash_cr_ |= kCrStrt;
        Busy(timing.mass_erase_ns, false);
    } else if ((cr & kCrPer) != 0) {
        // AR 0x08000C10 gives page offset 0xC00; an AR below the flash base is refused by the test
        // after it.
        uint32_t page = (flash_ar_ - kFlashBase) & ~(kPageBytes - 1);
        if (rdprt_ || flash_ar_ < kFlashBase || page >= flash_.size() || WriteProtected(page)) {
            flash_sr_ |= kSrWrpErr;
            return;
        }
        std::fill_n(flash_.begin() + page, kPageBytes, 0xFF);
        flash_cr_ |= kCrStrt;
        Busy(timing.page_erase_ns, false);
    } else if ((cr & kCrOptEr) != 0) {
        if ((cr & kCrOptWre) == 0) {
            flash_sr_ |= kSrWrpErr;
            return;
        }
        // Erased option words change no loaded protection until the next reset reloads them.
        ob_.fill(0xFFFF);
        flash_cr_ |= kCrStrt;
        Busy(timing.option_erase_ns, false);
    }
}

bool SimSwdTarget::WriteProtected(uint32_t offset) const {
    // Bit set means unprotected: with wrpr_ 0xFFFFFFDF, offset 0x5000 maps to bit 5 and is
    // protected.
    uint32_t bit = std::min<uint32_t>(offset / kWrpBytes, 31);
    return ((wrpr_ >> bit) & 1) == 0;
}

// A refused write leaves the flash as it was, sets its error flag and no EOP, and completes
// on the bus: the host learns of it from the status register or the read-back only.
bool SimSwdTarget::FlashWrite(uint32_t address, uint32_t value) {
    unsigned bytes = TransferBytes();
    bool width_ok = bytes == 2 || (bytes == 4 && chip_ == Chip::Gd32);
    if (rdprt_ || (flash_cr_ & (kCrLock | kCrPg)) != kCrPg || !width_ok) {
        return false;
    }
    uint32_t first = address & ~(bytes - 1);
    if (WriteProtected(first - kFlashBase)) {
        flash_sr_ |= kSrWrpErr;
        return true;
    }
    // Every half-word is checked before any is written, so a word write programs both halves or
    // neither.
    for (uint32_t half = first; half < first + bytes; half += 2) {
        uint32_t offset = half - kFlashBase;
        uint16_t now = static_cast<uint16_t>(flash_[offset] | flash_[offset + 1] << 8);
        // Address bit 1 picks the lane: a half-word at 0x08000002 takes value bits 16 to 31.
        auto want = static_cast<uint16_t>(value >> (8 * (half & 2)));
        // A half-word is programmed only from the erased state (or to zero).
        if (now != 0xFFFF && want != 0) {
            flash_sr_ |= kSrPgErr;
            return true;
        }
    }
    for (uint32_t half = first; half < first + bytes; half += 2) {
        uint32_t offset = half - kFlashBase;
        auto want = static_cast<uint16_t>(value >> (8 * (half & 2)));
        flash_[offset] = static_cast<uint8_t>(want);
        flash_[offset + 1] = static_cast<uint8_t>(want >> 8);
        // corrupt_offset_ flips one programmed byte after the write, so only a read-back can find
        // it.
        if (corrupt_offset_ == offset || corrupt_offset_ == offset + 1) {
            flash_[corrupt_offset_] ^= 0x5A;
        }
    }
    ++stats_.flash_programs;
    // Holds the bus for one program time and queues behind any pending operation.
    Busy(TimingOf(chip_).program_ns, true);
    return true;
}

bool SimSwdTarget::OptionWrite(uint32_t address, uint32_t value) {
    const uint32_t needed = kCrOptWre | kCrOptPg;
    // Options need a half-word access, an unlocked controller, and both OPTWRE and OPTPG.
    if (TransferBytes() != 2 || (flash_cr_ & kCrLock) != 0 || (flash_cr_ & needed) != needed) {
        return false;
    }
    // 0x1FFFF802 gives index 1; the low byte comes from the lane address bit 1 selects, and the
    // high half of the stored word is always its complement.
    unsigned index = (address - kOptionBase) / 2;
    auto low = static_cast<uint8_t>(value >> (8 * (address & 2)));
    if (ob_[index] != 0xFFFF) {
        flash_sr_ |= kSrPgErr;
        return true;
    }
    // The controller stores each option byte with its complement.
    ob_[index] = static_cast<uint16_t>((~low & 0xFF) << 8 | low);
    // Read by SelectionBit when fail_reconnect_ is set.
    options_changed_ = true;
    uint64_t duration = TimingOf(chip_).program_ns;
    // Writing 0xA5 to RDP while protection is loaded erases the flash at once and adds a mass
    // erase time; rdprt_ stays set until a reset, so the flash stays closed.
    if (index == 0 && low == 0xA5 && rdprt_) {
        // Taking the protection away erases the whole flash first.
        std::fill(flash_.begin(), flash_.end(), 0xFF);
        ++stats_.rdp_erases;
        duration += TimingOf(chip_).mass_erase_ns;
    }
    // The program time holds the bus; the remainder queues after it without holding. STM32
    // unprotect: 52.5 us then 30 ms; otherwise the second call adds zero and moves no deadline.
    Busy(TimingOf(chip_).program_ns, true);
    Busy(duration - TimingOf(chip_).program_ns, false);
    return true;
}

uint32_t SimSwdTarget::ScsRead(uint32_t address) {
    uint32_t id = 0;
    // The identification block at the top of the 4 KiB SCS is served first; other unhandled SCS
    // addresses read zero.
    if (IdRegister(kScsId, address & 0xFFF, &id)) {
        return id;
    }
    switch (address) {
    case kCpuid:
        return kCpuidCortexM3r1p1;
    case kDhcsr: {
        // C_DEBUGEN and C_HALT as last written; S_HALT and S_REGRDY both set whenever the core is
        // halted.
        uint32_t value = (debugen_ ? 1u : 0u) | (c_halt_ ? 2u : 0u);
        if (CoreHalted()) {
            value |= kSHalt | kSRegRdy;
        }
        if (reset_sticky_) {
            value |= kSResetSt;
            reset_sticky_ = false;
        }
        return value;
    }
    case kDcrdr:
        return dcrdr_;
    case kDemcr:
        return demcr_;
    case kAircr:
        // Fixed value; a read says nothing about a reset having been requested.
        return 0xFA050000;
    default:
        return 0;
    }
}

void SimSwdTarget::ScsWrite(uint32_t address, uint32_t value) {
    switch (address) {
    case kDhcsr:
        if ((value >> 16) != kDbgKey) {
            return;
        }
        debugen_ = (value & 1) != 0;
        // C_HALT sticks only with DEBUGEN in the same write, and halts at once unless never_halt_
        // is set.
        c_halt_ = debugen_ && (value & 2) != 0;
        if (!debugen_ || !c_halt_) {
            // Clearing C_HALT (or debug altogether) lets the core run.
            halted_ = false;
            halt_at_ns_ = 0;
        }
        if (c_halt_ && !never_halt_) {
            halted_ = true;
        }
        return;
    case kDcrsr:
        // Register transfers happen only while halted: with bit 16 DCRDR goes to register n,
        // otherwise register n goes to DCRDR, at once.
        if (CoreHalted()) {
            uint32_t n = value & 0x1F;
            if ((value & (1u << 16)) != 0) {
                core_regs_[n] = dcrdr_;
            } else {
                dcrdr_ = core_regs_[n];
            }
        }
        return;
    case kDcrdr:
        dcrdr_ = value;
        return;
    case kDemcr:
        // Only these DEMCR bits are kept, vector catch on core reset included.
        demcr_ = value & 0x010F07F1;
        return;
    case kAircr:
        // Needs the key in the upper half-word and SYSRESETREQ (bit 2); other writes do nothing.
        if ((value >> 16) == 0x05FA && (value & 4) != 0) {
            SystemReset();
        }
        return;
    default:
        return;
    }
}

uint32_t SimSwdTarget::RomRead(uint32_t address) const {
    // Identification: JEP106 identity split over PID1/PID2, continuation count in PID4.
    uint32_t pid4 = 0x00;
    uint32_t pid1 = 0x04;
    uint32_t pid2 = 0x0A;
    // Each chip variant reports its own identity values in the ROM table's PID1, PID2 and PID4.
    if (chip_ == Chip::Gd32) {
        pid4 = 0x07;
        pid1 = 0x14;
        pid2 = 0x0D;
    } else if (chip_ == Chip::OtherMaker) {
        pid4 = 0x04;
        pid1 = 0xB4;
        pid2 = 0x0B;
    }
    // Entries: offsets from the table to SCS, DWT, FPB and ITM (present), TPIU and ETM (not
    // present), then the end marker.
    static const uint32_t kEntries[] = {0xFFF0F003, 0xFFF02003, 0xFFF03003, 0xFFF01003,
                                        0xFFF41002, 0xFFF42002, 0x00000000};
    uint32_t offset = address & 0xFFF;
    // Entries fill offsets 0 to 0x18; each is relative to the table, e.g. 0xE00FF000 + 0xFFF0F000
    // wraps to 0xE000E000, the SCS, and 0xFFF02000 gives 0xE0001000, the DWT.
    if (offset < sizeof(kEntries)) {
        return kEntries[offset / 4];
    }
    if (offset == 0xFCC) {
        return 0x01; // MEMTYPE: system memory present
    }
    uint32_t id = 0;
    // The ROM table identifies as class 0x1 with PID0 0x10.
    const ComponentId table = {0x10, static_cast<uint8_t>(pid1), static_cast<uint8_t>(pid2),
                               static_cast<uint8_t>(pid4), 0x1};
    IdRegister(table, offset, &id);
    return id;
}

uint32_t SimSwdTarget::DebugComponentRead(uint32_t address) const {
    uint32_t base = address & ~(kComponentBytes - 1);
    uint32_t offset = address - base;
    // Any base other than ITM or DWT is the FPB, which the callers' range check guarantees.
    const ComponentId &id = base == kItmBase ? kItmId : base == kDwtBase ? kDwtId : kFpbId;
    uint32_t value = 0;
    if (IdRegister(id, offset, &value)) {
        return value;
    }
    if (base == kDwtBase) {
        if (offset == 0) {
            return kDwtCtrl;
        }
        if (offset >= 0x20 && offset < 0x60 && (offset & 0xC) != 0xC) {
            // Each 16-byte block holds COMP, MASK and FUNCTION at +0, +4 and +8, with +0xC reading
            // zero; offset 0x34 is block 1, word 1, index 4, and four blocks make twelve entries.
            return dwt_comparators_[(offset - 0x20) / 16 * 3 + (offset & 0xC) / 4];
        }
    } else if (base == kFpbBase) {
        if (offset == 0) {
            return kFpCtrlNumbers | fp_ctrl_;
        }
        if (offset == 4) {
            return kFpRemapRmpspt | fp_regs_[0];
        }
        if (offset >= 8 && offset < 0x28) {
            // Offsets 8 to 0x24 are the eight FPB comparators, fp_regs_[1] to fp_regs_[8];
            // fp_regs_[0] holds FP_REMAP.
            return fp_regs_[1 + (offset - 8) / 4];
        }
    }
    return 0;
}

void SimSwdTarget::DebugComponentWrite(uint32_t address, uint32_t value) {
    uint32_t base = address & ~(kComponentBytes - 1);
    uint32_t offset = address - base;
    if (base == kDwtBase && offset >= 0x20 && offset < 0x60 && (offset & 0xC) != 0xC) {
        dwt_comparators_[(offset - 0x20) / 16 * 3 + (offset & 0xC) / 4] = value;
    } else if (base == kFpbBase) {
        if (offset == 0 && (value & kFpCtrlKey) != 0) {
            // Only ENABLE is kept, and only when the write carries the key bit.
            fp_ctrl_ = value & 1;
        } else if (offset == 4) {
            fp_regs_[0] = value & 0x1FFFFFE0;
        } else if (offset >= 8 && offset < 0x28) {
            fp_regs_[1 + (offset - 8) / 4] = value & 0xDFFFFFFD;
        }
    }
}

void SimSwdTarget::LoadOptionBytes() {
    // Only the low byte is checked and the complement is ignored: any value but 0xA5 loads
    // protection.
    rdprt_ = (ob_[0] & 0xFF) != 0xA5;
    wrpr_ = 0;
    for (unsigned i = 0; i < 4; ++i) {
        wrpr_ |= static_cast<uint32_t>(ob_[4 + i] & 0xFF) << (8 * i);
    }
}

void SimSwdTarget::SystemReset() {
    ++stats_.system_resets;
    // Drops a pending flash operation, relocks the controller and clears its status and key
    // stages.
    op_pending_ = false;
    flash_cr_ = kCrLock;
    flash_sr_ = 0;
    key_stage_ = 0;
    opt_key_stage_ = 0;
    keys_locked_out_ = false;
    // Option bytes programmed since the last load take effect here, RDP and WRP alike.
    LoadOptionBytes();
    // The DP, the wire state, the flash contents, DEBUGEN and DEMCR survive the reset.
    rcc_csr_ |= kSftRst | kPinRst;
    reset_sticky_ = true;
    c_halt_ = false;
    halted_ = false;
    halt_at_ns_ = 0;
    // Vector catch: with debug enabled the core stops before its first instruction.
    if (debugen_ && (demcr_ & kVcCoreReset) != 0 && !never_halt_) {
        halt_at_ns_ = now_ns_ + kHaltAfterResetNs;
    }
}

} // namespace swd_sim
