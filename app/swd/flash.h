#pragma once
// Target memory access through the AHB access port, the Cortex-M3 debug registers, and the
// STM32F1-style flash controller (shared by the GD32 parts) with its option bytes.

#include <cstddef>
#include <cstdint>

enum deviceid_e {
    UNKOWN_ID = 0,
    STM32_ID = 1,
    GD32_ID = 2,
    MAX_DEV_IDS = 3,
};

enum FLASH_Status {
    FLASH_BUSY = 1,
    FLASH_ERROR_PG = 2,
    FLASH_ERROR_WRP = 3,
    FLASH_COMPLETE = 4,
    FLASH_TIMEOUT = 5,
};

// Flash controller registers.
struct FLASH_TypeDef {
    uint32_t ACR;
    uint32_t KEYR;
    uint32_t OPTKEYR;
    uint32_t SR;
    uint32_t CR;
    uint32_t AR;
    uint32_t RESERVED;
    uint32_t OBR;
    uint32_t WRPR;
};
static_assert(sizeof(FLASH_TypeDef) == 0x24);
static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x04);
static_assert(offsetof(FLASH_TypeDef, OPTKEYR) == 0x08);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, AR) == 0x14);
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1C);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

// Option bytes, each stored as a half-word.
struct OB_TypeDef {
    uint16_t RDP;
    uint16_t USER;
    uint16_t Data0;
    uint16_t Data1;
    uint16_t WRP0;
    uint16_t WRP1;
    uint16_t WRP2;
    uint16_t WRP3;
};
static_assert(sizeof(OB_TypeDef) == 16);
static_assert(offsetof(OB_TypeDef, USER) == 2);
static_assert(offsetof(OB_TypeDef, WRP0) == 8);

constexpr uint32_t FLASH_R_BASE = 0x40022000;
constexpr uint32_t OB_BASE = 0x1FFFF800;
constexpr uint32_t FLASH_BASE = 0x08000000;

constexpr uint32_t FLASH_ACR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, ACR);
constexpr uint32_t FLASH_KEYR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, KEYR);
constexpr uint32_t FLASH_OPTKEYR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, OPTKEYR);
constexpr uint32_t FLASH_SR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, SR);
constexpr uint32_t FLASH_CR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, CR);
constexpr uint32_t FLASH_AR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, AR);
constexpr uint32_t FLASH_OBR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, OBR);
constexpr uint32_t FLASH_WRPR_ADDR = FLASH_R_BASE + offsetof(FLASH_TypeDef, WRPR);
constexpr uint32_t OB_RDP_ADDR = OB_BASE + offsetof(OB_TypeDef, RDP);
constexpr uint32_t OB_USER_ADDR = OB_BASE + offsetof(OB_TypeDef, USER);

constexpr uint32_t FLASH_SR_BSY = 0x01;
constexpr uint32_t FLASH_SR_PGERR = 0x04;
constexpr uint32_t FLASH_SR_WRPRTERR = 0x10;
constexpr uint32_t FLASH_SR_EOP = 0x20;
constexpr uint32_t FLASH_CR_PG = 0x01;
constexpr uint32_t FLASH_CR_PER = 0x02;
constexpr uint32_t FLASH_CR_MER = 0x04;
constexpr uint32_t FLASH_CR_OPTPG = 0x10;
constexpr uint32_t FLASH_CR_OPTER = 0x20;
constexpr uint32_t FLASH_CR_STRT = 0x40;
constexpr uint32_t FLASH_CR_LOCK = 0x80;
constexpr uint32_t FLASH_CR_OPTWRE = 0x200;
// Masks that clear one operation bit (and the unused high bits) of CR.
constexpr uint32_t FLASH_CR_PG_RESET = 0x1FFE;
constexpr uint32_t FLASH_CR_MER_RESET = 0x1FFB;
constexpr uint32_t FLASH_CR_OPTPG_RESET = 0x1FEF;
constexpr uint32_t FLASH_CR_OPTER_RESET = 0x1FDF;
constexpr uint32_t FLASH_OBR_RDPRT = 0x02;
constexpr uint32_t FLASH_KEY1 = 0x45670123;
constexpr uint32_t FLASH_KEY2 = 0xCDEF89AB;
constexpr uint16_t OB_RDP_UNPROTECTED = 0x00A5;
constexpr uint16_t OB_RDP_PROTECTED = 0x0000;
constexpr uint16_t OB_USER_DEFAULT = 0xFFFF;

// Poll budgets of flash_wait_for_last_operation.
constexpr uint32_t FLASH_ERASE_TIMEOUT = 0xB0000;
constexpr uint32_t FLASH_PROGRAM_TIMEOUT = 0x2000;

// Cortex-M3 debug registers.
constexpr uint32_t DHCSR_ADDR = 0xE000EDF0;
constexpr uint32_t DCRSR_ADDR = 0xE000EDF4;
constexpr uint32_t DCRDR_ADDR = 0xE000EDF8;
constexpr uint32_t DEMCR_ADDR = 0xE000EDFC;
constexpr uint32_t AIRCR_ADDR = 0xE000ED0C;
constexpr uint32_t DHCSR_DBGKEY = 0xA05F0000;
constexpr uint32_t DHCSR_C_DEBUGEN = 0x00000001;
constexpr uint32_t DHCSR_S_HALT = 0x00020000;
constexpr uint32_t DCRSR_REGWNR = 0x00010000;
constexpr uint32_t DEMCR_VC_CORERESET = 0x00000001;
constexpr uint32_t AIRCR_SYSRESETREQ = 0x05FA0004; // key and system reset request

// ROM table identification registers.
constexpr uint32_t ROM_PID4_ADDR = 0xE00FFFD0;
constexpr uint32_t ROM_PID1_ADDR = 0xE00FFFE4;
constexpr uint32_t ROM_PID2_ADDR = 0xE00FFFE8;
constexpr uint32_t ROM_PID2_JEDEC = 0x08;
constexpr uint32_t JEP106_STM32 = 0x041;
constexpr uint32_t JEP106_GD32 = 0x7A3;

// Flash size in KiB, a half-word in the system memory (F_SIZE); erased (0xFFFF) or 0 where a
// part leaves it unset.
constexpr uint32_t FLASH_SIZE_REG_ADDR = 0x1FFFF7E0;
constexpr uint32_t FLASH_SIZE_UNSET = 0xFFFF;
// MCU debug component: DEV_ID in the low 12 bits of DBGMCU_IDCODE names the product line.
constexpr uint32_t DBGMCU_IDCODE_ADDR = 0xE0042000;
constexpr uint32_t DBGMCU_DEV_ID_MASK = 0xFFF;

// The largest flash of each product line, for parts whose F_SIZE is unset.
struct FlashPart_st {
    uint16_t dev_id;
    uint16_t flash_kib;
    uint16_t sram_kib;
    const char *line;
};
// The largest SRAM of the family, for a part whose line is not known.
constexpr uint32_t FAMILY_SRAM_KIB_MAX = 96;
constexpr uint32_t SRAM_BASE = 0x20000000;
extern const FlashPart_st g_stFlashParts[];
extern const int g_FlashPartCount;

// Reset and clock controller status: writing RMVF removes the reset flags.
constexpr uint32_t RCC_CSR_ADDR = 0x40021024;
constexpr uint32_t RCC_CSR_RMVF = 0x01000000;

// AHB access port CSW values.
constexpr uint32_t AP_CSW_32BIT_INC = 0x23000012;
constexpr uint32_t AP_CSW_16BIT_INC = 0x23000011;
constexpr uint32_t AP_CSW_32BIT_NOINC = 0x23000002;
constexpr uint32_t AP_CSW_SIZE_MASK = 0x07;
constexpr uint32_t AP_CSW_SIZE_16BIT = 0x01;
constexpr uint32_t AP_CSW_ADDRINC_MASK = 0x30;

// ADIv5 guarantees the access port's TAR auto-increment only within a 1 KiB block: every run
// of accesses writes TAR again where it crosses into the next one.
constexpr uint32_t AP_TAR_BLOCK = 1024;
constexpr uint32_t AP_READ_BURST_WORDS = 255;

using flash_program_word_t = int (*)(uint32_t address, uint32_t word);

// The little-endian word at bytes, as the image lies in the flash.
inline uint32_t le_word(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

extern deviceid_e eDevId;
extern flash_program_word_t flash_prog_word;

// Memory access; each first selects access port 0, bank 0. 0, or -11 / -12 on any failure.
int read_sequential_words(uint32_t address, uint32_t count, uint32_t *out);
int write_sequential_words(uint32_t address, uint32_t count, const uint32_t *in);
// Each word carries its half-word in the byte lanes of its address.
int write_sequential_halfword(uint32_t address, uint32_t count, const uint32_t *words);
int read_sequential_halfword(uint32_t address, uint32_t count, uint32_t *words);
int swd_write_core_register(uint32_t n, uint32_t value);
int swd_read_core_register(uint32_t n, uint32_t *out);

// The flash size in KiB from F_SIZE, else from the product line's table row; 0 when unknown.
int flash_get_size_kib(void);
// The SRAM size in KiB of the product line (DBGMCU_IDCODE); 0 when unknown.
int flash_get_sram_kib(void);

int flash_unlock(void);
int flash_clear_flag(uint32_t flags);
FLASH_Status flash_get_bank1_status(void);
FLASH_Status flash_wait_for_last_operation(uint32_t timeout);
// 1 when read protection is active, 0 when not, -11 when OBR cannot be read.
int flash_get_read_out_protection_status(void);
// state non-zero protects, zero removes the protection (the chip then erases its flash).
FLASH_Status flash_read_out_protection(int state);
FLASH_Status flash_erase_all_pages(void);
int prepare_for_program(void);
int end_of_program(void);

// Programs one word; FLASH_COMPLETE or ERROR_PROGFLASH.
int stm32_flash_program_word(uint32_t address, uint32_t word);
int gd32_flash_program_word(uint32_t address, uint32_t word);

// Up to 10 connection attempts one second apart, each logged; SWD_RESP_OK or the last result.
uint8_t swd_connect_retry(void);
// After a connect: reads IDCODE, requests debug and system power, clears the sticky errors.
void swd_bring_up_debug_port(void);

int connect_and_halt_core(void);
// Lets the core run its firmware: system reset, then debug off (the core leaves its vector
// catch). After a failed run the sticky errors are cleared first so the writes get through.
void swd_start_core(void);
void swd_release_core(void);
uint32_t Get_JTAG_ID(void);
int try_2_disable_readprotection(void);
int write_flash_word(const uint8_t *image, uint32_t size, uint32_t address);
int programming_flash(const uint8_t *image, uint32_t size);
