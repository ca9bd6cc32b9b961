/*
 * Drives the two SWD pins by read-modify-write of port B's configuration, pull and data registers
 * through a replaceable register backend. swd_gpio_set_ops picks the backend; swd_gpio_init copies
 * it into s_active, maps the page, resets the pin state and makes SWCLK an output. From then on
 * every register access goes through s_active until swd_gpio_exit unmaps it. swd_gpio_read and
 * swd_gpio_write need a successful swd_gpio_init first, because s_active holds no functions before
 * it. The SWDIO direction is cached in u8SwdIODir so that repeated direction requests skip the
 * registers.
 */
#include "swd/gpio_contrl.h"

#include "common_api/ApiLog.h"
#include "common_api/ApiProgress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Pin numbers in port B and the cached SWDIO direction; swd_gpio_init sets all three back to their
// defaults.
uint8_t u8SwdClkPinOffset = SWD_CLK_PIN;
uint8_t u8SwdIOPinOffset = SWD_IO_PIN;
uint8_t u8SwdIODir = SWDIO_DIR_UNSET;

namespace {

// Context of the /dev/mem backend: fd -1 and a null base mean there is nothing to release.
struct DevMem_st {
    int fd = -1;
    volatile uint8_t *base = nullptr;
};
DevMem_st s_devmem;

// Opens /dev/mem with O_SYNC and maps the single page at SWD_GPIO_PAGE_PHYS. When the mmap fails,
// the descriptor is closed again, so a failed map leaves nothing open.
int devmem_map(void *ctx, void **base) {
    auto *dm = static_cast<DevMem_st *>(ctx);
    dm->fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (dm->fd < 0) {
        return ERROR_OPENDEVMEM;
    }
    void *page = mmap(nullptr, SWD_GPIO_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, dm->fd,
                      SWD_GPIO_PAGE_PHYS);
    if (page == MAP_FAILED) {
        close(dm->fd);
        dm->fd = -1;
        return ERROR_MAPGPIO;
    }
    dm->base = static_cast<volatile uint8_t *>(page);
    *base = page;
    return 0;
}

// Releases each resource only while it is held, so a repeated call does nothing.
void devmem_unmap(void *ctx) {
    auto *dm = static_cast<DevMem_st *>(ctx);
    if (dm->base != nullptr) {
        munmap(const_cast<uint8_t *>(dm->base), SWD_GPIO_PAGE_SIZE);
        dm->base = nullptr;
    }
    if (dm->fd >= 0) {
        close(dm->fd);
        dm->fd = -1;
    }
}

// offset is a byte offset into the mapped page and must stay below SWD_GPIO_PAGE_SIZE, for example
// GPIO_PB_DATA_OFFSET 0x834.
uint32_t devmem_read(void *ctx, uint32_t offset) {
    auto *dm = static_cast<DevMem_st *>(ctx);
    return *reinterpret_cast<volatile uint32_t *>(dm->base + offset);
}

void devmem_write(void *ctx, uint32_t offset, uint32_t value) {
    auto *dm = static_cast<DevMem_st *>(ctx);
    *reinterpret_cast<volatile uint32_t *>(dm->base + offset) = value;
}

void devmem_sleep_ms(void *, uint32_t ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// s_ops is the chosen backend. s_active is a copy taken at init, so a later swd_gpio_set_ops takes
// effect only at the next swd_gpio_init.
const SwdGpioOps_st *s_ops = &g_SwdGpioDevMem;
// The backend in use between swd_gpio_init and swd_gpio_exit, copied so that the bit engine
// pays one indirect call per register access.
SwdGpioOps_st s_active{};
// Guards swd_gpio_exit and decides which backend's sleep_ms swd_sleep_ms uses.
bool s_mapped = false;
void *map_base = nullptr;
void *gpio_base = nullptr;

// Replaces one bit field and keeps the rest of the register. value is masked first so it cannot
// spill into a neighbouring pin's field. Example: pin 7 in CFG0 gives shift 28, and mask 0x7
// clears bits 28 to 30.
void set_field(uint32_t offset, uint32_t shift, uint32_t mask, uint32_t value) {
    uint32_t reg = swd_gpio_read(offset);
    reg = (reg & ~(mask << shift)) | ((value & mask) << shift);
    swd_gpio_write(offset, reg);
}

void set_function(uint8_t pin, uint32_t function) {
    set_field(GPIO_PB_CFG0_OFFSET, pin * GPIO_CFG_BITS, GPIO_CFG_MASK, function);
}

// Two bits per pin: SWDIO on pin 6 has its field at bits 12 and 13.
void set_pull(uint8_t pin, uint32_t pull) {
    set_field(GPIO_PB_PULL0_OFFSET, pin * GPIO_PULL_BITS, GPIO_PULL_MASK, pull);
}

// Read-modify-write, so the other pins of port B keep their output levels.
void set_data(uint8_t pin, bool high) {
    uint32_t reg = swd_gpio_read(GPIO_PB_DATA_OFFSET);
    reg = high ? (reg | (1u << pin)) : (reg & ~(1u << pin));
    swd_gpio_write(GPIO_PB_DATA_OFFSET, reg);
}

} // namespace

const SwdGpioOps_st g_SwdGpioDevMem = {
    .name = "devmem",
    .map = devmem_map,
    .unmap = devmem_unmap,
    .read = devmem_read,
    .write = devmem_write,
    .sleep_ms = devmem_sleep_ms,
    .ctx = &s_devmem,
};

void swd_gpio_set_ops(const SwdGpioOps_st *ops) {
    s_ops = (ops != nullptr) ? ops : &g_SwdGpioDevMem;
}

const SwdGpioOps_st *swd_gpio_get_ops(void) {
    return s_ops;
}

uint32_t swd_gpio_read(uint32_t offset) {
    return s_active.read(s_active.ctx, offset);
}

void swd_gpio_write(uint32_t offset, uint32_t value) {
    s_active.write(s_active.ctx, offset, value);
}

// Before init, or after exit, the chosen backend's sleep is used, so waits work while nothing is
// mapped.
void swd_sleep_ms(uint32_t ms) {
    const SwdGpioOps_st *ops = s_mapped ? &s_active : s_ops;
    ops->sleep_ms(ops->ctx, ms);
}

// ERROR_OPENDEVMEM is passed through; any other non-zero map result is reported as ERROR_MAPGPIO.
int swd_gpio_init(void) {
    s_active = *s_ops;
    void *base = nullptr;
    int rc = s_active.map(s_active.ctx, &base);
    if (rc == ERROR_OPENDEVMEM) {
        SWD_RESULT("fail,open_mem;");
        return rc;
    }
    if (rc != 0) {
        SWD_RESULT("fail,mmap;");
        return ERROR_MAPGPIO;
    }
    s_mapped = true;
    map_base = base;
    gpio_base = static_cast<uint8_t *>(base) + GPIO_BASE_OFFSET;
    APP_LOG(LOG_LVL_NOTICE, "get map_base:0x%p, get gpio_base:0x%p\n", map_base, gpio_base);
    APP_LOG(LOG_LVL_NOTICE,
            "get pb conf reg:0x%08x, get pb dat reg:0x%08x, get pb pull reg:0x%08x\n",
            swd_gpio_read(GPIO_PB_CFG0_OFFSET), swd_gpio_read(GPIO_PB_DATA_OFFSET),
            swd_gpio_read(GPIO_PB_PULL0_OFFSET));
    // Resetting u8SwdIODir to unset makes sure the first SWDIO direction request really reaches
    // the registers.
    u8SwdClkPinOffset = SWD_CLK_PIN;
    u8SwdIOPinOffset = SWD_IO_PIN;
    u8SwdIODir = SWDIO_DIR_UNSET;
    SetSWCLKasOutput();
    return 0;
}

void swd_gpio_exit(void) {
    if (!s_mapped) {
        return;
    }
    s_active.unmap(s_active.ctx);
    s_mapped = false;
    map_base = nullptr;
    gpio_base = nullptr;
}

void SetSWCLKasOutput(void) {
    set_pull(u8SwdClkPinOffset, GPIO_PULL_DOWN);
    set_function(u8SwdClkPinOffset, GPIO_FUNC_OUTPUT);
}

void SetSWCLKasDisable(void) {
    set_pull(u8SwdClkPinOffset, GPIO_PULL_NONE);
    set_function(u8SwdClkPinOffset, GPIO_FUNC_DISABLED);
}

// SWCLK is only ever driven by the host.
void SetSWCLKasInput(void) {}

// Returns without any register access when SWDIO is already an input.
void SetSWDIOasInput(void) {
    if (u8SwdIODir == SWDIO_DIR_INPUT) {
        return;
    }
    set_pull(u8SwdIOPinOffset, GPIO_PULL_NONE);
    set_function(u8SwdIOPinOffset, GPIO_FUNC_INPUT);
    u8SwdIODir = SWDIO_DIR_INPUT;
}

void SetSWDIOasOutput(void) {
    if (u8SwdIODir == SWDIO_DIR_OUTPUT) {
        return;
    }
    set_pull(u8SwdIOPinOffset, GPIO_PULL_UP);
    set_function(u8SwdIOPinOffset, GPIO_FUNC_OUTPUT);
    u8SwdIODir = SWDIO_DIR_OUTPUT;
}

void SetSWIOasDisable(void) {
    set_pull(u8SwdIOPinOffset, GPIO_PULL_NONE);
    set_function(u8SwdIOPinOffset, GPIO_FUNC_DISABLED);
    // Neither input nor output now: the next direction request must reach the registers.
    u8SwdIODir = SWDIO_DIR_UNSET;
}

void SetCLKHigh(void) {
    set_data(u8SwdClkPinOffset, true);
}

void SetCLKLow(void) {
    set_data(u8SwdClkPinOffset, false);
}

void SetIOHigh(void) {
    set_data(u8SwdIOPinOffset, true);
}

void SetIOLow(void) {
    set_data(u8SwdIOPinOffset, false);
}

uint8_t GetIOVal(void) {
    return (swd_gpio_read(GPIO_PB_DATA_OFFSET) >> u8SwdIOPinOffset) & 1u;
}

// Idle state: SWCLK is driven low and SWDIO is released as an input.
void SetSWPinsIdle(void) {
    SetCLKLow();
    SetSWCLKasOutput();
    SetSWDIOasInput();
}

void ResetDebugPins(void) {
    SetSWCLKasDisable();
    SetSWIOasDisable();
}

// vsnprintf truncates the payload to 255 characters and always terminates it.
void SwdResult(const char *file, int line, const char *format, ...) {
    // The Result line never shares the terminal's line with a progress line.
    progress_end();
    char payload[256];
    va_list args;
    va_start(args, format);
    vsnprintf(payload, sizeof(payload), format, args);
    va_end(args);
    WriteResult(file, line, payload);
}
