#pragma once
// The two AP GPIO pins that carry SWCLK and SWDIO, reached through a narrow seam: read or write
// one 32-bit register of the GPIO page. The shipped backend maps the page from /dev/mem; a test
// or a bench build installs a simulated target behind the same seam.

#include <cstdint>

// Return codes of the SWD programmer.
enum errornum {
    ERROR_OK = 0,
    ERROR_ARGC = -1,
    ERROR_OPENBINFILE = -2,
    ERROR_FILEZEROLEN = -3,
    ERROR_MALLOCBINBUFF = -4,
    ERROR_READLEN = -5,
    ERROR_ARGV = -6,
    ERROR_OPENDEVMEM = -7,
    ERROR_MAPGPIO = -8,
    ERROR_SWDCONNECT = -9,
    ERROR_HALTCORE = -10,
    ERROR_READSEQWORD = -11,
    ERROR_WRITESEQWORD = -12,
    ERROR_PREPAREFORPROG = -13,
    ERROR_PROGFLASH = -14,
    ERROR_FLASHCMP = -15,
    ERROR_UNKNOWNDEVID = -16,
    ERROR_PROGPARAM = -17,
    ERROR_IMAGETOOLARGE = -18,
    ERROR_NOTAPROGRAM = -19,
};

// The AP board's GPIO controller: one page of its peripheral block, port B at fixed offsets.
constexpr uint32_t SWD_GPIO_PAGE_PHYS = 0x01C20000;
constexpr uint32_t SWD_GPIO_PAGE_SIZE = 4096;
constexpr uint32_t GPIO_BASE_OFFSET = 0x800;
constexpr uint32_t GPIO_PB_CFG0_OFFSET = 0x824;  // pins 0-7, 4 bits each (3 used)
constexpr uint32_t GPIO_PB_DATA_OFFSET = 0x834;  // one bit per pin
constexpr uint32_t GPIO_PB_PULL0_OFFSET = 0x840; // 2 bits per pin

constexpr uint32_t GPIO_CFG_BITS = 4;
constexpr uint32_t GPIO_CFG_MASK = 0x7;
constexpr uint32_t GPIO_PULL_BITS = 2;
constexpr uint32_t GPIO_PULL_MASK = 0x3;

enum { GPIO_FUNC_INPUT = 0, GPIO_FUNC_OUTPUT = 1, GPIO_FUNC_DISABLED = 7 };
enum { GPIO_PULL_NONE = 0, GPIO_PULL_UP = 1, GPIO_PULL_DOWN = 2 };

// Board wiring: SWCLK on port B pin 7, SWDIO on port B pin 6.
constexpr uint8_t SWD_CLK_PIN = 7;
constexpr uint8_t SWD_IO_PIN = 6;

// u8SwdIODir: the last direction given to SWDIO, so that a repeated request costs nothing.
enum { SWDIO_DIR_UNSET = 0, SWDIO_DIR_INPUT = 1, SWDIO_DIR_OUTPUT = 2 };

// The seam. map returns 0, ERROR_OPENDEVMEM or ERROR_MAPGPIO and the page's address (only
// logged); read and write take a register's byte offset in the page. sleep_ms carries the
// programmer's waits (between connection attempts, after unprotecting), so that a simulated
// target can let its time pass without the test sleeping.
struct SwdGpioOps_st {
    const char *name;
    int (*map)(void *ctx, void **base);
    void (*unmap)(void *ctx);
    uint32_t (*read)(void *ctx, uint32_t offset);
    void (*write)(void *ctx, uint32_t offset, uint32_t value);
    void (*sleep_ms)(void *ctx, uint32_t ms);
    void *ctx;
};

// The shipped backend: "/dev/mem" mapped at SWD_GPIO_PAGE_PHYS.
extern const SwdGpioOps_st g_SwdGpioDevMem;

// Chooses the backend for the next swd_gpio_init; null chooses g_SwdGpioDevMem again.
void swd_gpio_set_ops(const SwdGpioOps_st *ops);
const SwdGpioOps_st *swd_gpio_get_ops(void);

extern uint8_t u8SwdClkPinOffset;
extern uint8_t u8SwdIOPinOffset;
extern uint8_t u8SwdIODir;

// Maps the page: 0, or ERROR_OPENDEVMEM ("fail,open_mem;") or ERROR_MAPGPIO ("fail,mmap;").
int swd_gpio_init(void);
void swd_gpio_exit(void);

// Raw register access through the active backend (offsets as above).
uint32_t swd_gpio_read(uint32_t offset);
void swd_gpio_write(uint32_t offset, uint32_t value);
void swd_sleep_ms(uint32_t ms);

void SetSWCLKasOutput(void);
void SetSWCLKasDisable(void);
void SetSWCLKasInput(void);
void SetSWDIOasInput(void);
void SetSWDIOasOutput(void);
void SetSWIOasDisable(void);
void SetCLKHigh(void);
void SetCLKLow(void);
void SetIOHigh(void);
void SetIOLow(void);
uint8_t GetIOVal(void);
void SetSWPinsIdle(void);
void ResetDebugPins(void);

// A Result line of the programmer: "Result |\t" and the payload to the command log when it is
// open, the payload alone on standard output. A payload's own trailing newline is not doubled.
void SwdResult(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
#define SWD_RESULT(...) SwdResult(__FILE__, __LINE__, __VA_ARGS__)
