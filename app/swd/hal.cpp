#include "swd/hal.h"

#include "swd/gpio_contrl.h"

swdclk_t swdclk = gd32_SWCLK;

namespace {

// Every bit costs one read of the port's data register: the writes of its clock period are
// made from that value, so the other pins of the port keep what they showed, and SWDIO changes
// together with the falling edge (the host drives while the clock is low, the target samples
// on the rising edge).
enum class Pulse { Stm32, Gd32, Other };

Pulse pulse_kind(void) {
    if (swdclk == stm32_SWCLK) {
        return Pulse::Stm32;
    }
    return swdclk == gd32_SWCLK ? Pulse::Gd32 : Pulse::Other;
}

// One clock period from `now` (the data register as read) to `low` (SWCLK low, SWDIO as wanted).
void clock_period(Pulse kind, uint32_t now, uint32_t low) {
    const uint32_t high = low | (1u << u8SwdClkPinOffset);
    if (kind == Pulse::Stm32) {
        // SWCLK is low between periods: only a new SWDIO level needs a write before the rise.
        if (now != low) {
            swd_gpio_write(GPIO_PB_DATA_OFFSET, low);
        }
        swd_gpio_write(GPIO_PB_DATA_OFFSET, high);
        swd_gpio_write(GPIO_PB_DATA_OFFSET, low);
        return;
    }
    swd_gpio_write(GPIO_PB_DATA_OFFSET, low);
    swd_gpio_write(GPIO_PB_DATA_OFFSET, high);
    swd_gpio_write(GPIO_PB_DATA_OFFSET, high);
    swd_gpio_write(GPIO_PB_DATA_OFFSET, low);
}

void pulse(Pulse kind) {
    const uint32_t now = swd_gpio_read(GPIO_PB_DATA_OFFSET);
    clock_period(kind, now, now & ~(1u << u8SwdClkPinOffset));
}

} // namespace

void stm32_SWCLK(void) {
    pulse(Pulse::Stm32);
}

void gd32_SWCLK(void) {
    pulse(Pulse::Gd32);
}

void ShiftByteOut(uint8_t byte, uint8_t count) {
    const Pulse kind = pulse_kind();
    const uint32_t pins = (1u << u8SwdClkPinOffset) | (1u << u8SwdIOPinOffset);
    for (uint8_t bit = 0; bit < count; ++bit) {
        const bool one = GetBitOfByte(byte, bit) != 0;
        if (kind == Pulse::Other) {
            one ? SetIOHigh() : SetIOLow();
            swdclk();
            continue;
        }
        const uint32_t now = swd_gpio_read(GPIO_PB_DATA_OFFSET);
        clock_period(kind, now, (now & ~pins) | (one ? 1u << u8SwdIOPinOffset : 0));
    }
}

void ShiftByteIn(uint8_t *byte, uint8_t count) {
    const Pulse kind = pulse_kind();
    for (uint8_t bit = 0; bit < count; ++bit) {
        if (kind == Pulse::Other) {
            SetBitOfByte(byte, bit, GetIOVal());
            swdclk();
            continue;
        }
        // The sample and the value the clock period is made from are one read.
        const uint32_t now = swd_gpio_read(GPIO_PB_DATA_OFFSET);
        SetBitOfByte(byte, bit, static_cast<uint8_t>((now >> u8SwdIOPinOffset) & 1u));
        clock_period(kind, now, now & ~(1u << u8SwdClkPinOffset));
    }
}

uint8_t GetBitOfByte(uint8_t byte, uint8_t bit) {
    return static_cast<uint8_t>((byte >> bit) & 1u);
}

void SetBitOfByte(uint8_t *byte, uint8_t bit, uint8_t value) {
    uint8_t mask = static_cast<uint8_t>(1u << bit);
    *byte = static_cast<uint8_t>(value != 0 ? (*byte | mask) : (*byte & ~mask));
}

uint8_t GetByteOfWord(uint32_t word, uint8_t index) {
    return static_cast<uint8_t>(word >> (8 * index));
}

void SetByteOfWord(uint32_t *word, uint8_t index, uint8_t value) {
    uint32_t shift = 8u * index;
    *word = (*word & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
}
