// SWD flashing cost against the simulated target: host time, GPIO register accesses and SWD
// transfers per programmed KiB, for the programming loop alone, the read-back, and a whole run.

#include "swd/DoSwd.h"
#include "swd/flash.h"
#include "swd/gpio_contrl.h"
#include "swd/hal.h"
#include "swd/sim_swd_target.h"
#include "swd/swd.h"

#include "redirect.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using swd_sim::Chip;
using swd_sim::SimSwdTarget;
using swd_sim::Stats;

constexpr uint32_t kImageBytes = 16 * 1024;
constexpr double kKiB = kImageBytes / 1024.0;
constexpr double kWords = kImageBytes / 4.0;
constexpr uint32_t kVerifyChunk = 4096; // as the run reads back

// Made-up code behind a vector table (stack at the top of the 20 KiB SRAM, reset vector inside),
// so that the whole run takes it for a program.
std::vector<uint8_t> Image() {
    std::vector<uint8_t> bytes(kImageBytes);
    uint32_t seed = 1;
    for (auto &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    const uint32_t vectors[2] = {0x20005000u, 0x08000101u};
    for (size_t i = 0; i < sizeof(vectors); ++i) {
        bytes[i] = static_cast<uint8_t>(vectors[i / 4] >> (8 * (i % 4)));
    }
    return bytes;
}

// The flash's own time of one program operation in the simulated chips: a half-word on the
// STM32, a word on the GD32.
constexpr double kProgramNs[2] = {52'500, 37'500};

Chip ChipOf(const benchmark::State &state) {
    return state.range(0) == 0 ? Chip::Stm32 : Chip::Gd32;
}

// A target connected, halted, identified and unlocked, with its flash erased.
std::unique_ptr<SimSwdTarget> Ready(Chip chip) {
    auto sim = std::make_unique<SimSwdTarget>(chip);
    sim->Install();
    if (swd_gpio_init() != 0 || SWD_Connect() != SWD_RESP_OK) {
        return nullptr;
    }
    uint32_t power = DP_CTRLSTAT_POWERUP;
    SWD_DAP_Move(0, DP_CTRLSTAT_WR, &power);
    if (connect_and_halt_core() != 0) {
        return nullptr;
    }
    bool stm32 = chip == Chip::Stm32;
    swdclk = stm32 ? stm32_SWCLK : gd32_SWCLK;
    eDevId = stm32 ? STM32_ID : GD32_ID;
    flash_prog_word = stm32 ? stm32_flash_program_word : gd32_flash_program_word;
    flash_unlock();
    return sim;
}

// References: an address write before every half-word (STM32) or word (GD32), as posted
// writes (method 1), or made of SWD_DAP_Move, which reads RDBUFF after every access-port
// write and adds eight idle clocks (method 2).
bool s_flushed = false;

int ReferenceMoves(const uint8_t *codes, uint32_t *values, int count) {
    for (int i = 0; i < count; ++i) {
        uint8_t rps = SWD_RESP_OK;
        if (s_flushed) {
            rps = SWD_DAP_Move(0, codes[i], &values[i]);
        } else {
            DP_Type = SWD_ACK_OK;
            SW_DAP_Write(0, codes[i], &values[i], 0);
            rps = SW_Response(DP_Type);
        }
        if (rps != SWD_RESP_OK) {
            return ERROR_PROGFLASH;
        }
    }
    return FLASH_COMPLETE;
}

int ReferenceStm32ProgramWord(uint32_t address, uint32_t word) {
    static const uint8_t codes[4] = {AP_TAR_WR, AP_DRW_WR, AP_TAR_WR, AP_DRW_WR};
    uint32_t values[4] = {address, 0xFFFF0000u | (word & 0xFFFFu), address + 2,
                          (word & 0xFFFF0000u) | 0xFFFFu};
    return ReferenceMoves(codes, values, 4);
}

int ReferenceGd32ProgramWord(uint32_t address, uint32_t word) {
    static const uint8_t codes[2] = {AP_TAR_WR, AP_DRW_WR};
    uint32_t values[2] = {address, word};
    return ReferenceMoves(codes, values, 2);
}

struct Totals {
    double accesses = 0;
    double ok_packets = 0;
    double waits = 0;
    double sim_ns = 0;
    double flash_ns = 0; // the flash's own time for the programs counted
    void Add(const Stats &before, const Stats &after, uint64_t ns, Chip chip) {
        flash_ns += static_cast<double>(after.flash_programs - before.flash_programs) *
                    kProgramNs[chip == Chip::Gd32 ? 1 : 0];
        accesses += static_cast<double>((after.reg_reads + after.reg_writes) -
                                        (before.reg_reads + before.reg_writes));
        ok_packets += static_cast<double>(after.ok_packets() - before.ok_packets());
        waits += static_cast<double>(after.acks_wait - before.acks_wait);
        sim_ns += static_cast<double>(ns);
    }
    void Report(benchmark::State &state) const {
        double runs = static_cast<double>(state.iterations());
        state.counters["reg_access/KiB"] = accesses / runs / kKiB;
        state.counters["xfer/word"] = ok_packets / runs / kWords;
        state.counters["wait/word"] = waits / runs / kWords;
        state.counters["board_ms/KiB"] = sim_ns / runs / kKiB / 1e6;
        // Board time over the flash's own time for what was programmed in the same run.
        if (flash_ns > 0) {
            state.counters["x_flash"] = sim_ns / flash_ns;
        }
        state.counters["host_s/KiB"] = benchmark::Counter(
            kKiB, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
    }
};

void BM_ProgramFlash(benchmark::State &state) {
    const std::vector<uint8_t> image = Image();
    Totals totals;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<SimSwdTarget> sim = Ready(ChipOf(state));
        if (!sim) {
            state.SkipWithError("target not ready");
            break;
        }
        if (state.range(1) != 0) {
            s_flushed = state.range(1) == 2;
            flash_prog_word =
                eDevId == STM32_ID ? ReferenceStm32ProgramWord : ReferenceGd32ProgramWord;
        }
        Stats before = sim->stats();
        uint64_t start_ns = sim->now_ns();
        state.ResumeTiming();
        int status = write_flash_word(image.data(), kImageBytes, FLASH_BASE);
        state.PauseTiming();
        totals.Add(before, sim->stats(), sim->now_ns() - start_ns, ChipOf(state));
        if (status != FLASH_COMPLETE) {
            state.SkipWithError("programming failed");
            break;
        }
        swd_gpio_exit();
        sim.reset();
        state.ResumeTiming();
    }
    totals.Report(state);
}

void BM_ReadBack(benchmark::State &state) {
    std::unique_ptr<SimSwdTarget> sim = Ready(ChipOf(state));
    if (!sim) {
        state.SkipWithError("target not ready");
        return;
    }
    std::vector<uint32_t> words(kImageBytes / 4);
    Totals totals;
    for (auto _ : state) {
        Stats before = sim->stats();
        uint64_t start_ns = sim->now_ns();
        for (uint32_t offset = 0; offset < kImageBytes; offset += kVerifyChunk) {
            if (read_sequential_words(FLASH_BASE + offset, kVerifyChunk / 4,
                                      words.data() + offset / 4) != 0) {
                state.SkipWithError("read failed");
                break;
            }
        }
        totals.Add(before, sim->stats(), sim->now_ns() - start_ns, ChipOf(state));
    }
    swd_gpio_exit();
    totals.Report(state);
}

// Connect, halt, identify, mass erase, program, read back, verify, reset, disconnect.
void BM_WholeRun(benchmark::State &state) {
    const std::vector<uint8_t> image = Image();
    char path[] = "/tmp/swd_bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
        state.SkipWithError("no image file");
        return;
    }
    close(fd);
    std::optional<bench_support::QuietStdout> quiet;
    Totals totals;
    for (auto _ : state) {
        state.PauseTiming();
        SimSwdTarget sim(ChipOf(state));
        sim.Install();
        quiet.emplace(); // the Result line
        state.ResumeTiming();
        int rc = Do_Swd(path);
        state.PauseTiming();
        quiet.reset();
        totals.Add(Stats{}, sim.stats(), sim.now_ns(), ChipOf(state));
        state.ResumeTiming();
        if (rc != 0) {
            state.SkipWithError("run failed");
            break;
        }
    }
    unlink(path);
    totals.Report(state);
}

// method:0 is the shipped programmer (auto-increment), 1 and 2 the references above.
BENCHMARK(BM_ProgramFlash)
    ->ArgNames({"gd32", "method"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBack)->ArgName("gd32")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRun)->ArgName("gd32")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
