/*
 * Programs the flash controller of an STM32F10x-family target (or a GD32 part, chosen through
 * eDevId) over SWD, using the debug access port for every register and memory access. Bulk reads
 * and writes go through block_runs, which splits them into runs that stay inside one TAR
 * auto-increment block. Flash words go through flash_prog_word, which must be set before
 * write_flash_word; prepare_for_program sets PG and the CSW once so the word programmers only move
 * TAR and DRW. The word programmers share s_program_tar to skip redundant address writes.
 * programming_flash then reads the image back in chunks, compares it byte by byte, clears the
 * reset flags and restarts the core with the debugger off.
 */
#include "swd/flash.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProgress.h"
#include "swd/gpio_contrl.h"
#include "swd/hal.h"
#include "swd/swd.h"

#include <algorithm>
#include <cstdlib>

// Selects 16-bit flash writes and the short unprotect wait when it is STM32_ID; any other value
// gets 32-bit writes and the 8 s wait.
deviceid_e eDevId = UNKOWN_ID;
// Must be set to one of the word programmers below before write_flash_word, which otherwise
// returns ERROR_PROGPARAM.
flash_program_word_t flash_prog_word = nullptr;

// Product lines by DEV_ID (STM32F10x reference manual, DBGMCU_IDCODE).
const FlashPart_st g_stFlashParts[] = {
    {.dev_id = 0x412, .flash_kib = 32, .sram_kib = 10, .line = "low-density"},
    {.dev_id = 0x410, .flash_kib = 128, .sram_kib = 20, .line = "medium-density"},
    {.dev_id = 0x414, .flash_kib = 512, .sram_kib = 64, .line = "high-density"},
    {.dev_id = 0x430, .flash_kib = 1024, .sram_kib = 96, .line = "XL-density"},
    {.dev_id = 0x418, .flash_kib = 256, .sram_kib = 64, .line = "connectivity line"},
    {.dev_id = 0x420, .flash_kib = 128, .sram_kib = 8, .line = "medium-density value line"},
    {.dev_id = 0x428, .flash_kib = 512, .sram_kib = 32, .line = "high-density value line"},
};
// Rows are matched on dev_id against the masked DBGMCU_IDCODE; flash_kib is used only when the
// flash size register is unprogrammed.
const int g_FlashPartCount = sizeof(g_stFlashParts) / sizeof(g_stFlashParts[0]);

namespace {

// With a 1000 ms pause after every failed attempt, including the last, a target that never answers
// costs about ten seconds of sleep.
constexpr int SWD_CONNECT_ATTEMPTS = 10;
constexpr uint32_t SWD_CONNECT_PAUSE_MS = 1000;
// Polls run back to back with no delay, and a failed DHCSR read also uses up a poll.
constexpr int HALT_POLLS = 100;
constexpr uint32_t STM32_UNPROTECT_WAIT_MS = 1000;
constexpr uint32_t GD32_UNPROTECT_WAIT_MS = 8000;
constexpr int RESET_FLAG_RETRIES = 5;
constexpr uint32_t RESET_FLAG_PAUSE_MS = 1000;
// Verification reads 4096 bytes (1024 words) per call, so progress is reported once per chunk.
constexpr uint32_t VERIFY_CHUNK_BYTES = 4096;
// Sentinel meaning TAR is not known, so the next programmed word writes its address.
constexpr uint32_t TAR_UNKNOWN = UINT32_MAX;
constexpr uint32_t FLASH_ALL_FLAGS = FLASH_SR_EOP | FLASH_SR_WRPRTERR | FLASH_SR_PGERR;

// One transfer (count 0 means one word); value is a local copy, so anything SWD_DAP_Move stores
// into it is discarded.
uint8_t move_word(uint8_t code, uint32_t value) {
    return SWD_DAP_Move(0, code, &value);
}

// Access port 0, bank 0, then the transfer size and start address of a run.
bool select_and_address(uint32_t csw, uint32_t address) {
    return move_word(DP_SELECT_WR, 0) == SWD_RESP_OK && move_word(AP_CSW_WR, csw) == SWD_RESP_OK &&
           move_word(AP_TAR_WR, address) == SWD_RESP_OK;
}

// SWD_DAP_Move only reads the array when it writes.
uint8_t move_out(uint32_t count, uint8_t code, const uint32_t *data) {
    // SWD_DAP_Move takes the number of words minus one, so count must be at least 1; callers
    // filter out zero.
    return SWD_DAP_Move(count - 1, code, const_cast<uint32_t *>(data));
}

// Bytes TAR advances by per access, or 0 when the CSW does not increment.
uint32_t tar_step(uint32_t csw) {
    if ((csw & AP_CSW_ADDRINC_MASK) == 0) {
        return 0;
    }
    // Any size other than 16-bit counts as 32-bit, so a 16-bit incrementing CSW gives 2 and every
    // other incrementing one gives 4.
    return (csw & AP_CSW_SIZE_MASK) == AP_CSW_SIZE_16BIT ? 2 : 4;
}

// How many of count accesses from address stay inside address's TAR block.
uint32_t block_run(uint32_t address, uint32_t count, uint32_t step) {
    if (step == 0) {
        return count;
    }
    // Example with a 1024-byte block: address 0x3F8, step 4, count 10 gives (1024 - 1016) / 4 = 2
    // accesses before the boundary.
    return std::min(count, (AP_TAR_BLOCK - address % AP_TAR_BLOCK) / step);
}

// Runs of at most burst accesses, each inside one TAR block; TAR is written again at the
// start of every run but the first.
template <typename Move>
bool block_runs(uint32_t csw, uint32_t address, uint32_t count, uint32_t burst, Move move) {
    if (!select_and_address(csw, address)) {
        return false;
    }
    uint32_t step = tar_step(csw);
    for (uint32_t done = 0; done < count;) {
        uint32_t at = address + done * step;
        // Runs never cross a block boundary, so TAR is rewritten only when a run begins exactly on
        // one; a run cut short by burst resumes from the TAR the port already advanced.
        if (done != 0 && step != 0 && at % AP_TAR_BLOCK == 0 &&
            move_word(AP_TAR_WR, at) != SWD_RESP_OK) {
            return false;
        }
        uint32_t run = std::min(block_run(at, count - done, step), burst);
        if (move(done, run) != SWD_RESP_OK) {
            return false;
        }
        done += run;
    }
    return true;
}

int write_run(uint32_t csw, uint32_t address, uint32_t count, const uint32_t *in) {
    if (count == 0) {
        return 0;
    }
    auto move = [in](uint32_t done, uint32_t run) { return move_out(run, AP_DRW_WR, in + done); };
    // Writes have no burst limit, so each block is one run.
    return block_runs(csw, address, count, UINT32_MAX, move) ? 0 : ERROR_WRITESEQWORD;
}

int read_run(uint32_t csw, uint32_t address, uint32_t count, uint32_t *out) {
    if (count == 0) {
        return 0;
    }
    auto move = [out](uint32_t done, uint32_t run) {
        return SWD_DAP_Move(run - 1, AP_DRW_RD, out + done);
    };
    // Reads are also capped at AP_READ_BURST_WORDS per move.
    return block_runs(csw, address, count, AP_READ_BURST_WORDS, move) ? 0 : ERROR_READSEQWORD;
}

int reg_read(uint32_t address, uint32_t *value) {
    return read_sequential_words(address, 1, value);
}

int reg_write(uint32_t address, uint32_t value) {
    return write_sequential_words(address, 1, &value);
}

// Read-modify-write of the flash control register; *value gets what was written.
int cr_update(uint32_t keep, uint32_t set, uint32_t *value) {
    uint32_t cr = 0;
    if (reg_read(FLASH_CR_ADDR, &cr) != 0) {
        return ERROR_READSEQWORD;
    }
    // keep masks bits to clear and set adds bits: keep ~0u with FLASH_CR_PG only adds PG, while a
    // *_RESET mask clears its bit.
    cr = (cr & keep) | set;
    if (value != nullptr) {
        *value = cr;
    }
    return reg_write(FLASH_CR_ADDR, cr);
}

// The key register takes both keys back to back: one address, no increment.
int write_keys(uint32_t address) {
    static const uint32_t keys[2] = {FLASH_KEY1, FLASH_KEY2};
    // Because the CSW does not increment, both words go to the one key register address in order
    // KEY1, KEY2.
    return write_run(AP_CSW_32BIT_NOINC, address, 2, keys);
}

// Writes to the access port are posted; the word programmers skip the RDBUFF read that
// SWD_DAP_Move adds after each, since the next access waits for the flash anyway and reports
// a failed write as FAULT. write_flash_word reads RDBUFF once after the last word.
uint8_t posted_write(uint8_t code, uint32_t value) {
    // DP_Type is reset first so SW_Response reports only this write's acknowledge.
    DP_Type = SWD_ACK_OK;
    SW_DAP_Write(0, code, &value, 0);
    return SW_Response(DP_Type);
}

// Where TAR points after the last programmed word (the access port advanced it), so that the
// next word in the same 1 KiB block needs no address write.
uint32_t s_program_tar = TAR_UNKNOWN;

// step numbers the moves for the log: 1 TAR, 2 DRW, 3 a second TAR (no longer needed), 4 the
// second DRW.
struct ProgramMove_st {
    int step;
    uint8_t code;
    uint32_t value;
};

int program_moves(const ProgramMove_st *moves, int count, uint32_t next_tar) {
    for (int i = 0; i < count; ++i) {
        const ProgramMove_st &m = moves[i];
        // A TAR write is skipped only when TAR already holds that address and it is not a block
        // start. On a boundary the address is always written again, because increment does not
        // carry across blocks.
        if (m.code == AP_TAR_WR && m.value == s_program_tar && m.value % AP_TAR_BLOCK != 0) {
            continue;
        }
        uint8_t rps = posted_write(m.code, m.value);
        if (rps != SWD_RESP_OK) {
            APP_LOG(LOG_LVL_NOTICE, "[flash_program_word]:%d error:%d\n", m.step, rps);
            // After any failure the tracked TAR is forgotten, so the next word writes its address
            // again.
            s_program_tar = TAR_UNKNOWN;
            return ERROR_PROGFLASH;
        }
    }
    // Both programmers advance TAR by 4 per word (two 2-byte or one 4-byte access), so the next
    // consecutive word finds TAR already in place.
    s_program_tar = next_tar;
    return FLASH_COMPLETE;
}

uint8_t byte_of(const uint32_t *words, uint32_t index) {
    // Little-endian lane order: index 6 is byte 2 of word 1.
    return GetByteOfWord(words[index / 4], static_cast<uint8_t>(index % 4));
}

} // namespace

int read_sequential_words(uint32_t address, uint32_t count, uint32_t *out) {
    return read_run(AP_CSW_32BIT_INC, address, count, out);
}

int write_sequential_words(uint32_t address, uint32_t count, const uint32_t *in) {
    return write_run(AP_CSW_32BIT_INC, address, count, in);
}

int write_sequential_halfword(uint32_t address, uint32_t count, const uint32_t *words) {
    return write_run(AP_CSW_16BIT_INC, address, count, words);
}

int read_sequential_halfword(uint32_t address, uint32_t count, uint32_t *words) {
    return read_run(AP_CSW_16BIT_INC, address, count, words);
}

int swd_write_core_register(uint32_t n, uint32_t value) {
    // Stages the value in DCRDR, then writes the register number with the write flag to DCRSR to
    // move it into the core register.
    if (!select_and_address(AP_CSW_32BIT_NOINC, DCRDR_ADDR) ||
        move_word(AP_DRW_WR, value) != SWD_RESP_OK ||
        move_word(AP_TAR_WR, DCRSR_ADDR) != SWD_RESP_OK ||
        move_word(AP_DRW_WR, n | DCRSR_REGWNR) != SWD_RESP_OK) {
        return ERROR_WRITESEQWORD;
    }
    return 0;
}

int swd_read_core_register(uint32_t n, uint32_t *out) {
    // Requests the register through DCRSR, then reads the transferred value back from DCRDR.
    if (!select_and_address(AP_CSW_32BIT_NOINC, DCRSR_ADDR) ||
        move_word(AP_DRW_WR, n) != SWD_RESP_OK || move_word(AP_TAR_WR, DCRDR_ADDR) != SWD_RESP_OK ||
        SWD_DAP_Move(0, AP_DRW_RD, out) != SWD_RESP_OK) {
        return ERROR_READSEQWORD;
    }
    return 0;
}

int flash_unlock(void) {
    return write_keys(FLASH_KEYR_ADDR);
}

int flash_clear_flag(uint32_t flags) {
    return reg_write(FLASH_SR_ADDR, flags);
}

FLASH_Status flash_get_bank1_status(void) {
    uint32_t sr = 0;
    // A status that cannot be read ends any wait at once.
    if (reg_read(FLASH_SR_ADDR, &sr) != 0) {
        return FLASH_TIMEOUT;
    }
    // BSY outranks the error flags, so errors are reported only once the operation has finished.
    if ((sr & FLASH_SR_BSY) != 0) {
        return FLASH_BUSY;
    }
    if ((sr & FLASH_SR_PGERR) != 0) {
        return FLASH_ERROR_PG;
    }
    if ((sr & FLASH_SR_WRPRTERR) != 0) {
        return FLASH_ERROR_WRP;
    }
    return FLASH_COMPLETE;
}

FLASH_Status flash_wait_for_last_operation(uint32_t timeout) {
    FLASH_Status status = flash_get_bank1_status();
    // timeout counts status reads, not time: timeout 3 allows at most four reads, and still BUSY
    // after that becomes FLASH_TIMEOUT.
    while (status == FLASH_BUSY && timeout != 0) {
        status = flash_get_bank1_status();
        --timeout;
    }
    return (status == FLASH_BUSY) ? FLASH_TIMEOUT : status;
}

int flash_get_read_out_protection_status(void) {
    uint32_t obr = 0;
    if (reg_read(FLASH_OBR_ADDR, &obr) != 0) {
        return ERROR_READSEQWORD;
    }
    // 1 when the read-out protection bit is set, 0 when clear, or a read error code.
    return (obr & FLASH_OBR_RDPRT) != 0 ? 1 : 0;
}

FLASH_Status flash_read_out_protection(int state) {
    FLASH_Status status = flash_wait_for_last_operation(FLASH_ERASE_TIMEOUT);
    if (status != FLASH_COMPLETE) {
        return status;
    }
    // Option byte erase and programming need the option key sequence on OPTKEYR in addition to the
    // flash keys.
    write_keys(FLASH_OPTKEYR_ADDR);
    uint32_t cr = 0;
    cr_update(~0u, FLASH_CR_OPTER, &cr);
    // STRT goes in a separate write after OPTER is already set.
    reg_write(FLASH_CR_ADDR, cr | FLASH_CR_STRT);
    status = flash_wait_for_last_operation(FLASH_ERASE_TIMEOUT);
    if (status == FLASH_COMPLETE) {
        cr_update(FLASH_CR_OPTER_RESET, FLASH_CR_OPTPG, nullptr);
        uint16_t rdp = (state != 0) ? OB_RDP_PROTECTED : OB_RDP_UNPROTECTED;
        // RDP and USER are neighbouring half-words: lanes 0-1, then lanes 2-3.
        const uint32_t halfwords[2] = {rdp, static_cast<uint32_t>(OB_USER_DEFAULT) << 16};
        write_sequential_halfword(OB_RDP_ADDR, 2, halfwords);
        status = flash_wait_for_last_operation(FLASH_ERASE_TIMEOUT);
        // After a timeout the control register is left as it is, with OPTER or OPTPG still set.
        if (status != FLASH_TIMEOUT) {
            cr_update(FLASH_CR_OPTPG_RESET, 0, nullptr);
        }
    } else if (status != FLASH_TIMEOUT) {
        cr_update(FLASH_CR_OPTER_RESET, 0, nullptr);
    }
    return status;
}

FLASH_Status flash_erase_all_pages(void) {
    FLASH_Status status = flash_wait_for_last_operation(FLASH_ERASE_TIMEOUT);
    if (status != FLASH_COMPLETE) {
        return status;
    }
    uint32_t cr = 0;
    // MER is set in one write and STRT in the next, matching the two-step start; each value is
    // logged.
    reg_read(FLASH_CR_ADDR, &cr);
    APP_LOG(LOG_LVL_NOTICE, "cr1:0x%08x\n", cr);
    cr |= FLASH_CR_MER;
    reg_write(FLASH_CR_ADDR, cr);
    APP_LOG(LOG_LVL_NOTICE, "cr2:0x%08x\n", cr);
    cr |= FLASH_CR_STRT;
    reg_write(FLASH_CR_ADDR, cr);
    APP_LOG(LOG_LVL_NOTICE, "cr3:0x%08x\n", cr);
    status = flash_wait_for_last_operation(FLASH_ERASE_TIMEOUT);
    // MER is cleared whatever the erase status was.
    cr_update(FLASH_CR_MER_RESET, 0, &cr);
    APP_LOG(LOG_LVL_NOTICE, "cr4:0x%08x\n", cr);
    return status;
}

int prepare_for_program(void) {
    // TAR is forgotten here, so the first programmed word always writes its address.
    s_program_tar = TAR_UNKNOWN;
    flash_wait_for_last_operation(FLASH_PROGRAM_TIMEOUT);
    // STM32 flash takes half-word writes only, while other parts take whole words.
    uint32_t csw = (eDevId == STM32_ID) ? AP_CSW_16BIT_INC : AP_CSW_32BIT_INC;
    // The access port bank and CSW are selected once here; the word programmers afterwards issue
    // only TAR and DRW writes.
    if (cr_update(~0u, FLASH_CR_PG, nullptr) != 0 || move_word(DP_SELECT_WR, 0) != SWD_RESP_OK ||
        move_word(AP_CSW_WR, csw) != SWD_RESP_OK) {
        SWD_RESULT("fail,PrepareForProg;");
        return ERROR_PREPAREFORPROG;
    }
    return 0;
}

int end_of_program(void) {
    // Clears PG; write_flash_word calls it only after a successful run.
    return cr_update(FLASH_CR_PG_RESET, 0, nullptr);
}

// The flash takes half-words only: each write of a 16-bit access lands in the half-word at
// TAR, the other lanes being ignored. TAR advances by 2 after each, to the second half-word.
int stm32_flash_program_word(uint32_t address, uint32_t word) {
    // Example: word 0x12345678 at 0x08000000 sends 0xFFFF5678, which programs 0x5678 at 0x08000000
    // from lanes 0-1. It then sends 0x1234FFFF, which programs 0x1234 at 0x08000002 from lanes
    // 2-3.
    const ProgramMove_st moves[3] = {
        {1, AP_TAR_WR, address},
        {2, AP_DRW_WR, 0xFFFF0000u | (word & 0xFFFFu)},
        {4, AP_DRW_WR, (word & 0xFFFF0000u) | 0xFFFFu},
    };
    return program_moves(moves, 3, address + 4);
}

int gd32_flash_program_word(uint32_t address, uint32_t word) {
    const ProgramMove_st moves[2] = {
        {1, AP_TAR_WR, address},
        {2, AP_DRW_WR, word},
    };
    return program_moves(moves, 2, address + 4);
}

uint8_t swd_connect_retry(void) {
    uint8_t rps = SWD_RESP_ERROR;
    for (int attempt = 0; attempt < SWD_CONNECT_ATTEMPTS; ++attempt) {
        APP_LOG(LOG_LVL_NOTICE, "Connecting ......\r\n");
        // Returns the last attempt's response, so after ten failures the caller sees the tenth
        // error.
        rps = SWD_Connect();
        if (rps == SWD_RESP_OK) {
            break;
        }
        swd_sleep_ms(SWD_CONNECT_PAUSE_MS);
    }
    return rps;
}

void swd_bring_up_debug_port(void) {
    // io_word still holds what SWD_Connect left, logged as the IDCODE.
    APP_LOG(LOG_LVL_NOTICE, "Connect rps:0x%02x, IDCODE:0x%08x\r\n", SWD_RESP_OK, io_word);
    uint32_t idcode = 0;
    uint8_t rps = SWD_DAP_Move(0, DP_IDCODE_RD, &idcode);
    APP_LOG(LOG_LVL_NOTICE, "RdIDCode rps:0x%02x, IDCODE 0x%08x\r\n", rps, idcode);
    uint32_t ctrlstat = DP_CTRLSTAT_POWERUP;
    // The power-up request goes to CTRLSTAT before any access port transfer; each response here is
    // only logged, never returned.
    rps = SWD_DAP_Move(0, DP_CTRLSTAT_WR, &ctrlstat);
    APP_LOG(LOG_LVL_NOTICE, "EnablePower rps:0x%02x, CTRLSTAT 0x%08x\r\n", rps, ctrlstat);
    rps = SWD_ClearErrors();
    APP_LOG(LOG_LVL_NOTICE, "ClearError rps:0x%02x, CTRLSTAT 0x%08x\r\n", rps, io_word);
}

int connect_and_halt_core(void) {
    // Debug on, catch the core at its reset vector, then reset the system.
    static const struct {
        int step;
        uint8_t code;
        uint32_t value;
    } steps[] = {
        {73, DP_SELECT_WR, 0},        {82, AP_CSW_WR, AP_CSW_32BIT_INC},
        {91, AP_TAR_WR, DHCSR_ADDR},  {98, AP_DRW_WR, DHCSR_DBGKEY | DHCSR_C_DEBUGEN},
        {107, AP_TAR_WR, DEMCR_ADDR}, {113, AP_DRW_WR, DEMCR_VC_CORERESET},
        {121, AP_TAR_WR, AIRCR_ADDR}, {128, AP_DRW_WR, AIRCR_SYSRESETREQ},
        {145, DP_SELECT_WR, 0},
    };
    for (const auto &s : steps) {
        uint8_t rps = move_word(s.code, s.value);
        if (rps != SWD_RESP_OK) {
            SWD_RESULT("fail,Halt[%d]rps:0x%02x;\n", s.step, rps);
            return ERROR_HALTCORE;
        }
    }
    for (int poll = 0; poll < HALT_POLLS; ++poll) {
        uint32_t dhcsr = 0;
        // A halt is seen only when DHCSR is read successfully with S_HALT set.
        if (read_sequential_words(DHCSR_ADDR, 1, &dhcsr) == 0 && (dhcsr & DHCSR_S_HALT) != 0) {
            return 0;
        }
    }
    SWD_RESULT("fail,halt_long_time;");
    return ERROR_HALTCORE;
}

void swd_start_core(void) {
    // The reset is requested first; writing DHCSR with the key alone then clears C_DEBUGEN, so the
    // core is no longer held by the debugger and runs its firmware.
    reg_write(AIRCR_ADDR, AIRCR_SYSRESETREQ);
    reg_write(DHCSR_ADDR, DHCSR_DBGKEY);
}

void swd_release_core(void) {
    APP_LOG(LOG_LVL_NOTICE, "release the core\r\n");
    // A transfer still answered WAIT or a sticky error would refuse the writes below.
    uint32_t abort = DP_ABORT_DAPABORT | DP_ABORT_CLEAR_STICKY;
    // ABORT is written before the reset so the two writes in swd_start_core are not refused.
    SWD_DAP_Move(0, DP_ABORT_WR, &abort);
    swd_start_core();
}

namespace {

// The product line's row, by DBGMCU_IDCODE; null when it cannot be read or is not listed.
const FlashPart_st *product_line(void) {
    uint32_t idcode = 0;
    if (reg_read(DBGMCU_IDCODE_ADDR, &idcode) != 0) {
        // Clears the sticky error left by the failed read, so later transfers are not refused.
        SWD_ClearErrors();
        return nullptr;
    }
    for (int i = 0; i < g_FlashPartCount; ++i) {
        if (g_stFlashParts[i].dev_id == (idcode & DBGMCU_DEV_ID_MASK)) {
            return &g_stFlashParts[i];
        }
    }
    return nullptr;
}

} // namespace

int flash_get_size_kib(void) {
    uint32_t value = 0;
    if (reg_read(FLASH_SIZE_REG_ADDR, &value) == 0) {
        // FLASH_SIZE_UNSET serves both as the mask and as the unprogrammed all-ones value, so 0
        // and all-ones both fall back to the product line table.
        uint32_t kib = value & FLASH_SIZE_UNSET;
        if (kib != 0 && kib != FLASH_SIZE_UNSET) {
            return static_cast<int>(kib);
        }
    } else {
        SWD_ClearErrors();
    }
    const FlashPart_st *part = product_line();
    if (part == nullptr) {
        // 0 when neither the size register nor the product line gives a size.
        return 0;
    }
    APP_LOG(LOG_LVL_NOTICE, "flash size unset, %s: up to %d KiB\r\n", part->line, part->flash_kib);
    return part->flash_kib;
}

int flash_get_sram_kib(void) {
    const FlashPart_st *part = product_line();
    // 0 when the product line is unknown, which swd_image_refusal takes as the family's largest
    // SRAM.
    return part != nullptr ? part->sram_kib : 0;
}

uint32_t Get_JTAG_ID(void) {
    uint32_t pid2 = 0;
    // Returns 0 when PID2 cannot be read or its JEDEC bit is clear.
    if (reg_read(ROM_PID2_ADDR, &pid2) != 0 || (pid2 & ROM_PID2_JEDEC) == 0) {
        return 0;
    }
    uint32_t pid4 = 0;
    uint32_t pid1 = 0;
    if (reg_read(ROM_PID4_ADDR, &pid4) != 0 || reg_read(ROM_PID1_ADDR, &pid1) != 0 ||
        reg_read(ROM_PID2_ADDR, &pid2) != 0) {
        return 0;
    }
    // JEP106 continuation count in bits 8-11, identity in bits 1-7, bit 0 set: the layout of a
    // JTAG IDCODE's low 12 bits.
    return (((pid2 & 7) << 5) | 1) | ((pid1 & 0xFF) >> 3) | ((pid4 & 0xF) << 8);
}

int try_2_disable_readprotection(void) {
    flash_unlock();
    flash_clear_flag(FLASH_ALL_FLAGS);
    flash_wait_for_last_operation(FLASH_ERASE_TIMEOUT);
    // The return mixes error codes and FLASH_Status values; the caller gets whichever path
    // produced it.
    int protection = flash_get_read_out_protection_status();
    if (protection < 0) {
        return protection;
    }
    // An unprotected chip only needs a mass erase, with FLASH_COMPLETE meaning ready to program.
    if (protection == 0) {
        APP_LOG(LOG_LVL_NOTICE, "Erase Page ...\r\n");
        FLASH_Status status = flash_erase_all_pages();
        APP_LOG(LOG_LVL_NOTICE, "try2erase:%d\r\n", status);
        return status;
    }

    APP_LOG(LOG_LVL_NOTICE, "Unlock ROP & System Reset ...\r\n");
    // Removing the protection makes the chip erase its whole flash first.
    flash_read_out_protection(0);
    // Each wait is a fixed sleep for the erase that the unprotect triggers, 1 s for STM32 and 8 s
    // for others, with no polling.
    if (eDevId == STM32_ID) {
        APP_LOG(LOG_LVL_NOTICE, "wait 1s\n");
        swd_sleep_ms(STM32_UNPROTECT_WAIT_MS);
    } else {
        APP_LOG(LOG_LVL_NOTICE, "wait 8s\n");
        swd_sleep_ms(GD32_UNPROTECT_WAIT_MS);
    }
    // The target is reconnected and halted again because the option byte change is applied through
    // the reset in connect_and_halt_core.
    if (swd_connect_retry() != SWD_RESP_OK) {
        SWD_RESULT("fail,UnlockRop;");
        return ERROR_SWDCONNECT;
    }
    swd_bring_up_debug_port();
    // The option bytes take effect at this reset, which also locks the flash again.
    if (connect_and_halt_core() != 0) {
        return ERROR_HALTCORE;
    }
    APP_LOG(LOG_LVL_NOTICE, "halt the cortex-m3 core\r\n");
    // The flash is locked again after that reset, so the keys must be written before programming.
    flash_unlock();
    flash_clear_flag(FLASH_ALL_FLAGS);
    return flash_wait_for_last_operation(FLASH_ERASE_TIMEOUT);
}

int write_flash_word(const uint8_t *image, uint32_t size, uint32_t address) {
    APP_LOG(LOG_LVL_NOTICE, "Programming ...\n");
    APP_LOG(LOG_LVL_NOTICE, "Get %d bytes need to write\r\n", static_cast<int>(size));
    if (image == nullptr || flash_prog_word == nullptr) {
        return ERROR_PROGPARAM;
    }
    if (prepare_for_program() != 0) {
        return ERROR_PREPAREFORPROG;
    }
    uint32_t whole = size / 4;
    uint32_t tail = size % 4;
    // Example: size 10 gives whole 2 and tail 2, so 3 words. The third holds bytes 8-9 followed by
    // 0xFF 0xFF, and progress reports 4, 8, then 10.
    uint32_t words = whole + (tail != 0 ? 1 : 0);
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t word = 0;
        if (i < whole) {
            word = le_word(image + 4 * i);
        } else {
            // The trailing bytes, padded as erased flash reads.
            uint8_t last[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            std::copy(image + 4 * whole, image + size, last);
            word = le_word(last);
        }
        int status = flash_prog_word(address + 4 * i, word);
        if (status != FLASH_COMPLETE) {
            SWD_RESULT("fail,ProgramError%d;\n", status);
            return status;
        }
        APP_LOG(LOG_LVL_NOTICE, "%-10d\n", static_cast<int>(std::min(size, 4 * (i + 1))));
        progress_update("program", std::min(size, 4 * (i + 1)), size);
    }
    // The last posted write has completed, and succeeded, once RDBUFF answers.
    DP_Type = SWD_ACK_OK;
    SW_ShiftPacket(SWD_REQ_RDBUFF_RD, 0);
    uint8_t rps = SW_Response(DP_Type);
    if (rps != SWD_RESP_OK) {
        APP_LOG(LOG_LVL_NOTICE, "[flash_program_word]:%d error:%d\n", eDevId == STM32_ID ? 4 : 2,
                rps);
        SWD_RESULT("fail,ProgramError%d;\n", ERROR_PROGFLASH);
        return ERROR_PROGFLASH;
    }
    APP_LOG(LOG_LVL_NOTICE, "Program Success\n");
    end_of_program();
    return FLASH_COMPLETE;
}

int programming_flash(const uint8_t *image, uint32_t size) {
    APP_LOG(LOG_LVL_NOTICE, "Erase Page ...\r\n");
    int status = write_flash_word(image, size, FLASH_BASE);
    if (status != FLASH_COMPLETE) {
        return status;
    }
    // Rounded up to whole words, e.g. 10 becomes 12. At least 4 bytes are allocated so an empty
    // image still gets a buffer.
    uint32_t rounded = (size + 3) & ~3u;
    auto *flash = static_cast<uint32_t *>(malloc(std::max<uint32_t>(rounded, 4)));
    if (flash == nullptr) {
        SWD_RESULT("fail,malloc;");
        return ERROR_MALLOCBINBUFF;
    }

    APP_LOG(LOG_LVL_NOTICE, "Read data from flash\r\n");
    for (uint32_t offset = 0; offset < rounded; offset += VERIFY_CHUNK_BYTES) {
        uint32_t bytes = std::min(VERIFY_CHUNK_BYTES, rounded - offset);
        if (read_sequential_words(FLASH_BASE + offset, bytes / 4, flash + offset / 4) != 0) {
            // Nothing can be compared from here on.
            APP_LOG(LOG_LVL_ERR, "read flash at 0x%08x failed\n", FLASH_BASE + offset);
            // A read failure is reported as not_equal with the chunk offset, since no comparison
            // is possible from there.
            SWD_RESULT("fail,not_equal%d;\n", static_cast<int>(offset));
            free(flash);
            return ERROR_FLASHCMP;
        }
        // Progress is clamped to size, so padding bytes are never counted.
        progress_update("verify", std::min(offset + bytes, size), size);
    }

    APP_LOG(LOG_LVL_NOTICE, "Start verify ......\r\n");
    // Only the image's size bytes are compared; the 0xFF padding in the last word is not.
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t read_back = byte_of(flash, i);
        if (read_back != image[i]) {
            int index = static_cast<int>(i);
            APP_LOG(LOG_LVL_NOTICE, "pu8BinData[%d]:0x%02x, pu8CmpData[%d]:0x%02x\r\n", index,
                    image[i], index, read_back);
            SWD_RESULT("fail,not_equal%d;\n", index);
            free(flash);
            return ERROR_FLASHCMP;
        }
    }
    free(flash);

    // Success is reported before the reset flags are cleared and the core restarted; nothing after
    // this changes the result.
    SWD_RESULT("ok;");
    APP_LOG(LOG_LVL_NOTICE, "This version's without Lock ROP!\n");
    APP_LOG(LOG_LVL_NOTICE, "Lock ROP ...\r\n");
    uint32_t flags = 0;
    reg_write(RCC_CSR_ADDR, RCC_CSR_RMVF);
    reg_read(RCC_CSR_ADDR, &flags);
    // RMVF is retried up to five times, 1 s apart, while the whole RCC_CSR still reads non-zero. A
    // failed read ends the retries early.
    for (int retry = 0; flags != 0 && retry < RESET_FLAG_RETRIES; ++retry) {
        reg_write(RCC_CSR_ADDR, RCC_CSR_RMVF);
        swd_sleep_ms(RESET_FLAG_PAUSE_MS);
        if (reg_read(RCC_CSR_ADDR, &flags) != 0) {
            break;
        }
    }
    swd_start_core();
    return FLASH_COMPLETE;
}
