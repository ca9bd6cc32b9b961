#pragma once
// Bit level of the SWD line: clock pulses and least-significant-bit-first shifters on the two
// GPIO pins, with small byte and bit helpers.

#include <cstdint>

// One SWCLK period. The target samples SWDIO on the rising edge and changes its own output
// there, so the host sets or samples SWDIO while the clock is low.
using swdclk_t = void (*)(void);

// The clock routine in use: gd32_SWCLK until the device is known to be an STM32.
extern swdclk_t swdclk;

void stm32_SWCLK(void);
// Four register writes (low, high, high, low): a longer high phase for the slower part. Each
// pulse reads the data register once and keeps every other pin as it read it.
void gd32_SWCLK(void);

// Drives SWDIO to each of the count low bits of byte, least significant first, one clock each.
void ShiftByteOut(uint8_t byte, uint8_t count);
// Samples SWDIO into each of the count low bits of *byte, least significant first, one clock
// each; higher bits are left as they are.
void ShiftByteIn(uint8_t *byte, uint8_t count);

uint8_t GetBitOfByte(uint8_t byte, uint8_t bit);
void SetBitOfByte(uint8_t *byte, uint8_t bit, uint8_t value);
// Byte index 0 is the least significant byte.
uint8_t GetByteOfWord(uint32_t word, uint8_t index);
void SetByteOfWord(uint32_t *word, uint8_t index, uint8_t value);
