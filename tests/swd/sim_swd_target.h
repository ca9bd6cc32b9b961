#pragma once
// A simulated SWD target behind the GPIO seam, for tests and benchmarks only.
//
// It watches the GPIO page the way the MCU watches its two pins: on each rising edge of SWCLK
// (port B pin 7, while it is an output) it samples SWDIO (pin 6) and, when it is its turn,
// drives SWDIO for the next bit. A wrong turnaround, bit order or parity therefore fails the
// way it would on the wire. Behind the wire it models a SW-DP (IDCODE, CTRL/STAT with power-up
// acknowledges, SELECT, ABORT, RDBUFF, sticky errors and overrun detection, WAIT while the bus
// is held), a MEM-AP (CSW sizes, TAR auto-increment that wraps inside 4 KiB as the Cortex-M3's
// does, posted reads), the Cortex-M3 debug components (SCS with CPUID and vector catch, DWT,
// FPB, ITM, their identification registers, the ROM table), SRAM, the reset flags, the
// flash-size, device-id and debug-control registers and an STM32F1-style flash controller with
// option bytes and write protection. Any host may drive it, not only ours: a host that drives
// SWDIO in a turnaround cycle is counted as contention. Time advances with every register access
// and with the programmer's sleeps, which are recorded and never slept. README.md names the
// documents it follows and every fault it can be told to make.

#include "swd/gpio_contrl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace swd_sim {

enum class Chip {
    Stm32,      // maker code 0x041, half-word programming
    Gd32,       // maker code 0x7A3, word (or half-word) programming
    OtherMaker, // a Cortex-M3 whose ROM table names another maker
};

struct Stats {
    uint64_t reg_reads = 0;
    uint64_t reg_writes = 0;
    uint64_t rising_edges = 0;
    // Packets answered OK, by kind.
    uint64_t dp_reads = 0;
    uint64_t dp_writes = 0;
    uint64_t ap_reads = 0;
    uint64_t ap_writes = 0;
    uint64_t acks_wait = 0;
    uint64_t acks_fault = 0;
    // Requests the target did not answer: bad parity, stop or park bit, or anything but an
    // IDCODE read right after a line reset.
    uint64_t protocol_errors = 0;
    uint64_t write_parity_errors = 0;
    // Rising edges at which host and target both drove SWDIO, host output switches while the
    // target drove it, and turnaround cycles in which the host drove it.
    uint64_t contention = 0;
    uint64_t swd_selections = 0;
    uint64_t jtag_selections = 0;
    uint64_t line_resets = 0;
    uint64_t bus_errors = 0;
    uint64_t system_resets = 0;
    uint64_t mass_erases = 0; // by the flash controller's mass-erase command
    uint64_t rdp_erases = 0;  // by removing the read protection
    uint64_t flash_programs = 0;
    uint64_t flash_sr_reads = 0;
    uint64_t ok_packets() const { return dp_reads + dp_writes + ap_reads + ap_writes; }
};

class SimSwdTarget {
  public:
    explicit SimSwdTarget(Chip chip, uint32_t flash_bytes = 64 * 1024);
    ~SimSwdTarget();
    SimSwdTarget(const SimSwdTarget &) = delete;
    SimSwdTarget &operator=(const SimSwdTarget &) = delete;

    // Makes this target the GPIO backend; the destructor puts back a backend that refuses to
    // map, so no test can reach /dev/mem.
    void Install();
    const SwdGpioOps_st *ops() const { return &ops_; }

    // Power-on contents and state.
    std::vector<uint8_t> &flash() { return flash_; }
    const std::vector<uint8_t> &flash() const { return flash_; }
    void SetReadProtected(bool on);
    bool ReadProtectionLoaded() const { return rdprt_; }
    uint16_t OptionByte(int index) const { return ob_[index]; }

    // Faults.
    void FailMap(int code) { map_result_ = code; }
    void Mute() { muted_ = true; }
    // The next count access-port or RDBUFF requests are answered WAIT.
    void AnswerWait(uint32_t count) { wait_inject_ = count; }
    // Every access-port or RDBUFF request is answered WAIT count times before it is taken.
    void SlowBus(uint32_t count) { slow_waits_ = count; }
    // A memory write to address whose value has any of bits set (any write when bits is 0)
    // ends in a bus error, as does any memory read of read_address.
    void FaultWrites(uint32_t address, uint32_t bits) {
        fault_write_address_ = address;
        fault_write_bits_ = bits;
    }
    void FaultReads(uint32_t address) { fault_read_address_ = address; }
    // Option bytes WRP0-WRP3 as stored: a cleared bit protects its 4 KiB of flash from the
    // next reset on (pages 0-3 are bit 0).
    void SetWriteProtection(uint32_t wrp);
    // The next flash operation started never ends: BSY stays set.
    void StayBusy() { stay_busy_ = true; }
    // Once its option bytes change the chip stops answering: every reconnection fails.
    void FailReconnect() { fail_reconnect_ = true; }
    // The flash-size register reads erased (0xFFFF), as on parts that leave it unset.
    void EraseFlashSizeRegister() { flash_size_kib_ = 0xFFFF; }
    // The next read packet carries a wrong parity bit.
    void CorruptNextReadParity() { corrupt_parity_ = true; }
    void NeverHalt() { never_halt_ = true; }
    // Programming the half-word that holds this flash byte stores a wrong value there.
    void CorruptFlashByte(uint32_t offset) { corrupt_offset_ = offset; }
    // An access port that auto-increments TAR only within blocks of this many bytes (ADIv5
    // guarantees 1 KiB; the Cortex-M3 has 4 KiB).
    void WrapTarAt(uint32_t bytes) { tar_increment_mask_ = bytes - 1; }

    const Stats &stats() const { return stats_; }
    void ResetStats() { stats_ = Stats{}; }
    const std::vector<uint32_t> &sleeps() const { return sleeps_ms_; }
    bool CoreHalted();
    bool DebugEnabled() const { return debugen_; }
    uint32_t FlashStatus() const { return flash_sr_; }
    uint32_t CtrlStat() const;
    uint64_t now_ns() const { return now_ns_; }
    // Time passing without a register access (a host's sleep).
    void Advance(uint64_t ns) { now_ns_ += ns; }
    // Option bytes as stored (RDP, USER, Data0, Data1, WRP0-WRP3), loaded as at power-on.
    void SetOptionBytes(const std::array<uint16_t, 8> &ob) {
        ob_ = ob;
        LoadOptionBytes();
    }

    // The GPIO page as the host leaves it (SWDIO read as the latch).
    uint32_t PageRegister(uint32_t offset) const { return page_[offset / 4]; }

  private:
    enum class Mode { Jtag, Swd };
    enum class Wire {
        Lockout,
        Reset,
        Idle,
        Request,
        TrnAck,
        Ack,
        ReadData,
        TrnWrite,
        WriteData,
        TrnEnd,
        OverrunData,
    };

    static int Map(void *ctx, void **base);
    static void Unmap(void *ctx);
    static uint32_t Read(void *ctx, uint32_t offset);
    static void Write(void *ctx, uint32_t offset, uint32_t value);
    static void Sleep(void *ctx, uint32_t ms);

    uint32_t GpioRead(uint32_t offset);
    void GpioWrite(uint32_t offset, uint32_t value);
    uint32_t PinField(uint32_t offset, unsigned pin, unsigned bits) const;
    bool HostDrivesIo() const;
    int LineLevel() const;
    void RisingEdge();
    void SelectionBit(int bit, uint32_t ones_before);
    void WireBit(int bit);
    void Turnaround();
    void DecodeRequest();
    uint8_t Answer(bool ap, bool read, unsigned a);
    void CompleteWrite();

    // Debug port and access port.
    bool Powered() const;
    bool Sticky() const;
    uint32_t ApRead(unsigned reg);
    void ApWrite(unsigned reg, uint32_t value);
    unsigned TransferBytes() const;
    void IncrementTar();

    // The chip behind the access port; false means a bus error.
    bool MemRead(uint32_t address, uint32_t *value);
    bool MemWrite(uint32_t address, uint32_t value);
    void BusError();
    bool FlashRegRead(uint32_t offset, uint32_t *value);
    bool FlashRegWrite(uint32_t offset, uint32_t value);
    bool FlashWrite(uint32_t address, uint32_t value);
    bool WriteProtected(uint32_t offset) const;
    bool OptionWrite(uint32_t address, uint32_t value);
    void StartFlashOperation(uint32_t cr);
    void Busy(uint64_t duration_ns, bool holds_bus);
    void Settle();
    uint32_t ScsRead(uint32_t address);
    void ScsWrite(uint32_t address, uint32_t value);
    uint32_t RomRead(uint32_t address) const;
    uint32_t DebugComponentRead(uint32_t address) const;
    void DebugComponentWrite(uint32_t address, uint32_t value);
    void SystemReset();
    void LoadOptionBytes();

    Chip chip_;
    SwdGpioOps_st ops_{};
    int map_result_ = 0;
    bool muted_ = false;
    Stats stats_;
    std::vector<uint32_t> sleeps_ms_;
    uint64_t now_ns_ = 0;

    std::array<uint32_t, SWD_GPIO_PAGE_SIZE / 4> page_{};

    // Wire.
    Mode mode_ = Mode::Jtag;
    Wire wire_ = Wire::Lockout;
    uint32_t ones_ = 0;
    unsigned sel_bits_ = 0;
    uint32_t sel_value_ = 0;
    bool target_drive_ = false;
    int target_bit_ = 0;
    uint32_t request_ = 0;
    unsigned request_bits_ = 0;
    uint8_t ack_ = 0;
    unsigned ack_bits_ = 0;
    bool pending_ap_ = false;
    bool pending_read_ = false;
    unsigned pending_a_ = 0;
    uint32_t rdata_ = 0;
    uint32_t wdata_ = 0;
    unsigned data_bits_ = 0;
    int parity_flip_ = 0;
    bool need_idcode_ = true;
    unsigned idle_after_reset_ = 0;
    uint32_t wait_inject_ = 0;
    uint32_t slow_waits_ = 0;
    uint32_t slow_left_ = 0;
    bool corrupt_parity_ = false;

    // Debug port and access port.
    uint32_t ctrlstat_ = 0;
    uint32_t select_ = 0;
    uint32_t rdbuff_ = 0;
    uint32_t csw_ = 0x23000002;
    uint32_t tar_ = 0;
    uint64_t ap_busy_until_ns_ = 0;
    uint32_t tar_increment_mask_ = 0xFFF;

    // Chip.
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> sram_;
    std::array<uint16_t, 8> ob_{};
    bool rdprt_ = false;
    uint32_t wrpr_ = 0xFFFFFFFF;
    uint16_t flash_size_kib_ = 0;
    uint32_t flash_cr_ = 0;
    uint32_t flash_sr_ = 0;
    uint32_t flash_ar_ = 0;
    int key_stage_ = 0;
    int opt_key_stage_ = 0;
    bool keys_locked_out_ = false;
    bool op_pending_ = false;
    uint64_t busy_until_ns_ = 0;
    uint32_t corrupt_offset_ = UINT32_MAX;
    uint32_t fault_write_address_ = UINT32_MAX;
    uint32_t fault_write_bits_ = 0;
    uint32_t fault_read_address_ = UINT32_MAX;
    bool stay_busy_ = false;
    bool fail_reconnect_ = false;
    bool options_changed_ = false;
    uint32_t rcc_csr_ = 0;
    bool debugen_ = false;
    bool c_halt_ = false;
    bool halted_ = false;
    bool never_halt_ = false;
    uint64_t halt_at_ns_ = 0;
    bool reset_sticky_ = false;
    uint32_t demcr_ = 0;
    uint32_t dcrdr_ = 0;
    std::array<uint32_t, 32> core_regs_{};
    uint32_t dbgmcu_cr_ = 0;
    std::array<uint32_t, 12> dwt_comparators_{}; // COMP, MASK, FUNCTION of each of 4
    uint32_t fp_ctrl_ = 0;
    std::array<uint32_t, 9> fp_regs_{}; // FP_REMAP, FP_COMP0-7
};

} // namespace swd_sim
