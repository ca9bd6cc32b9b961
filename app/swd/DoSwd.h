#pragma once
// One SWD programming run: connect, halt, identify, unprotect or erase, program, verify, reset.
//
// The entry point calls Do_Swd(swd_file) for -X (the path given) and for -x (swd_file left
// empty), before the signal handler and any thread; the factory command calls Do_Swd(nullptr).
// With no path the image named by the first line of MCU_FIRMWARE_MATCH is programmed. Every
// outcome is reported as one Result line (command log when open, and standard output). A run
// that fails once the link is up resets the MCU with the debugger off, so that it runs its
// firmware again, and every run leaves both pins disabled. An image larger than the chip's
// flash, or one that cannot be a program for the chip (see swd_image_refusal), is refused
// before anything is erased. Nothing else has to be set up; the GPIO backend
// defaults to /dev/mem, so a test must install a simulated target with swd_gpio_set_ops before
// it calls Do_Swd.

#include <cstdint>

constexpr const char *MCU_FIRMWARE_MATCH = "/opt/korvanel/firmware/bin/MCU_FIRMWARE_MATCH";
constexpr int MCU_FIRMWARE_PATH_SIZE = 128;

// 0, or an errornum code.
int Do_Swd(const char *image_path);

// Set by -z: an image that does not look like a program is flashed anyway (with a warning in
// the log). An image larger than the flash stays refused: it cannot be flashed.
extern int g_SwdFlashAnyImage;

// Why an image cannot be a program for a chip with sram_kib of SRAM (0: the family's largest):
// an odd length, no room for the vector table, an initial stack pointer that is not a word
// inside the SRAM (or its end), a reset vector that is not an odd (Thumb) address inside the
// image as it lies in the flash. Null when it can be.
const char *swd_image_refusal(const uint8_t *image, uint32_t size, uint32_t sram_kib);

// One line for the operator on why a run that returned code failed.
const char *swd_failure_reason(int code);

// Length of the first line of MCU_FIRMWARE_MATCH (at most size - 1 characters, line end
// included), or -1 when the file is missing or empty.
int get_mcu_firmware_path(char *buffer, int size);

// The image path named by a match file: its first line without the line end, in buffer (at most
// size - 1 characters). Its length, or -1 when the file is missing or names nothing.
int read_firmware_match(const char *match_path, char *buffer, int size);

// Loads a whole file into a new malloc'ed buffer that the caller frees. Returns its length, or
// ERROR_OPENBINFILE, ERROR_FILEZEROLEN, ERROR_MALLOCBINBUFF, ERROR_READLEN with their Result.
int kvReadFile(const char *path, uint8_t **out);
