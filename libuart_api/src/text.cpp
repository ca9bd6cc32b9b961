// Words for error codes and the version texts (PROTOCOL.md, section 9).
#include "uart_api.h"

#include <cstdio>

#include "common_mcu.h"
#include "fw.h"

namespace {

// One row of the table that errno2str searches.
struct ErrWord {
    int code;
    const char *word;
};

// errno2str scans these rows in order and returns the word of the first row whose code matches.
constexpr ErrWord ERR_WORDS[] = {
    {ERR_AP_OK, "ok"},
    {ERROR_START, "error"},
    {ERR_NO_INIT, "no_init"},
    {ERR_TTY_SET, "tty_set"},
    {ERR_TTY_OPEN, "tty_open"},
    {ERR_MMAP, "mmap"},
    {ERR_WRITE, "write"},
    {ERR_TIME_OUT, "timeout"},
    {ERR_LOST_DATA, "lost_data"},
    {ERR_PACKAGE_NOT_FOUND, "package_not_found"},
    {ERR_NO_SPACE, "no_space"},
    {ERR_NO_DATA, "no_data"},
    {ERR_CANT_GET, "cant_get"},
    {ERR_VERSION_COMPATIBLE, "version_compatible"},
    {ERR_VERSION_IMCOMPATIBLE, "version_incompatible"},
    {ERR_MCU_IN_UPGREADE_MODE, "mcu_in_upgrade_mode"},
    {ERR_OPEN, "open"},
    {ERR_AGAIN, "again"},
    {ERR_READ, "read"},
    {ERR_ALLOC, "alloc"},
    {ERR_FILE, "file"},
    {ERR_IOCTL, "ioctl"},
    {ERR_INIT, "init"},
    {ERR_BUSY, "busy"},
    {ERR_UNKNOWN, "unknown"},
    {ERR_UNSUPPORT, "unsupport"},
    {ERR_FOUND_LOG, "found_log"},
    {ERROR_END, "error_end"},
    {ERR_CRC, "crc"},
    {ERR_LOCATE, "locate"},
    {ERR_OVER_SIZE, "over_size"},
    {ERR_PARA, "para"},
};

// snprintf cuts longer texts to 255 characters plus the terminator.
constexpr int TEXT_MAX = 256;
// The builder field need not end in a zero, so copies get one extra byte for it.
constexpr int BUILDER_LEN = sizeof(FirmwareVer_st::FirmwareBuilder);

// Keeps only printable characters other than space; when char is signed, bytes of 0x80 and above
// are negative and also become '-'.
char letter(char c) {
    return c > 0x20 && c < 0x7F ? c : '-';
}

// Up to the first zero; bytes that would disturb a one-line text become '.'.
void builder_text(const FirmwareVer_st &ver, char out[BUILDER_LEN + 1]) {
    // Unlike letter, this keeps spaces; an empty field prints as "-".
    int n = 0;
    for (; n < BUILDER_LEN && ver.FirmwareBuilder[n] != '\0'; ++n) {
        char c = ver.FirmwareBuilder[n];
        out[n] = c >= 0x20 && c < 0x7F ? c : '.';
    }
    if (n == 0) {
        out[n++] = '-';
    }
    out[n] = '\0';
}

} // namespace

const char *errno2str(int code) {
    for (const ErrWord &row : ERR_WORDS) {
        if (row.code == code) {
            return row.word;
        }
    }
    // Codes missing from the table get this literal rather than a null pointer.
    return "undefined";
}

const char *FwInfo2Str(const FwInfo_st *info) {
    // One buffer per thread: the text stays valid until the same thread calls again, and a null
    // info gets a literal "".
    thread_local char text[TEXT_MAX];
    if (info == nullptr) {
        return "";
    }
    const FirmwareVer_st &ver = info->stFirmwareVer;
    const FirmwareBase_st &base = info->stFirmwareBase;
    char builder[BUILDER_LEN + 1];
    builder_text(ver, builder);
    // Two hex digits per byte, low nibble first: byte 0x3A prints "a3", whereas %02x would print
    // "3a".
    char hw[2 * sizeof(Hardware_u) + 1];
    for (size_t i = 0; i < sizeof(Hardware_u); ++i) {
        uint8_t byte = ver.FirmwareHardware.aHardware[i];
        // bA is the low nibble of byte 0 and comes first.
        std::snprintf(hw + 2 * i, 3, "%x%x", byte & 0x0F, byte >> 4);
    }
    char md5[33];
    // The 16 digest bytes are printed in memory order, so "%02x" of byte 0x0F gives "0f".
    const uint8_t *digest = reinterpret_cast<const uint8_t *>(base.u32FirmwareMd5);
    for (int i = 0; i < 16; ++i) {
        std::snprintf(md5 + 2 * i, 3, "%02x", digest[i]);
    }
    std::snprintf(text, sizeof(text),
                  "ver=%u.%u.%u arch=%c project=%c stage=%c type=%c builder=%s ts=%u hw=%s "
                  "size=%u md5=%s",
                  ver.FirmwareVerMajor, ver.FirmwareVerMinor, ver.FirmwareVerBuild,
                  letter(ver.FirmwareARCH), letter(ver.FirmwareProject),
                  letter(ver.FirmwareDevelpProcess), letter(ver.FirmwareBuidType), builder,
                  static_cast<unsigned>(ver.FirmwareTs), hw,
                  static_cast<unsigned>(base.u32FirmwareSize), md5);
    return text;
}

const char *FwInfo2SingleStr(const FwInfo_st *info) {
    thread_local char text[TEXT_MAX];
    if (info == nullptr) {
        return "";
    }
    const FirmwareVer_st &ver = info->stFirmwareVer;
    // For example, letters A, B, C, version 1.2.3 and type R give "ABC_V1.2.3_R".
    std::snprintf(text, sizeof(text), "%c%c%c_V%u.%u.%u_%c", letter(ver.FirmwareARCH),
                  letter(ver.FirmwareProject), letter(ver.FirmwareDevelpProcess),
                  ver.FirmwareVerMajor, ver.FirmwareVerMinor, ver.FirmwareVerBuild,
                  letter(ver.FirmwareBuidType));
    return text;
}

const char *BootVer2Str(const BootVer_st *ver) {
    thread_local char text[TEXT_MAX];
    if (ver == nullptr) {
        return "";
    }
    // Same per-thread buffer rule as FwInfo2Str; the fields print as plain decimal numbers.
    std::snprintf(text, sizeof(text), "%u.%u.%u type=%u ts=%u", ver->u8Major, ver->u8Minor,
                  ver->u8Build, ver->u8Type, static_cast<unsigned>(ver->u32Ts));
    return text;
}
