#include "swd/hal.h"

#include "swd/gpio_contrl.h"

swdclk_t swdclk = gd32_SWCLK;

void stm32_SWCLK(void) {
    SetCLKHigh();
    SetCLKLow();
}

void gd32_SWCLK(void) {
    SetCLKLow();
    SetCLKHigh();
    SetCLKHigh();
    SetCLKLow();
}

void ShiftByteOut(uint8_t byte, uint8_t count) {
    for (uint8_t bit = 0; bit < count; ++bit) {
        if (GetBitOfByte(byte, bit) != 0) {
            SetIOHigh();
        } else {
            SetIOLow();
        }
        swdclk();
    }
}

void ShiftByteIn(uint8_t *byte, uint8_t count) {
    for (uint8_t bit = 0; bit < count; ++bit) {
        SetBitOfByte(byte, bit, GetIOVal());
        swdclk();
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
