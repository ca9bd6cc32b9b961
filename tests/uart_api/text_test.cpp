// Error words and version texts: test stations and logs read them, so they must not drift.
#include "uart_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_mcu.h"
#include "fw.h"

namespace {

// Known codes map to fixed words, and any other code, negative or positive, gives "undefined".
TEST(Errno2Str, GivesAStableWordPerCodeAndOneForUnknownCodes) {
    struct Case {
        int code;
        const char *word;
    };
    const Case cases[] = {
        {ERR_AP_OK, "ok"},        {ERR_TIME_OUT, "timeout"},  {ERR_OPEN, "open"},
        {ERR_UNKNOWN, "unknown"}, {ERR_CANT_GET, "cant_get"}, {ERR_CRC, "crc"},
        {ERR_PARA, "para"},       {ERROR_START, "error"},     {-9, "undefined"},
        {12345, "undefined"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(errno2str(c.code), c.word) << c.code;
    }
}

// Every listed code, the range marks ERROR_START and ERROR_END included, must have a word other
// than "undefined" that no other code uses. Each word is compared with all those seen before it.
TEST(Errno2Str, EveryDefinedCodeHasItsOwnWord) {
    const int codes[] = {ERR_AP_OK,
                         ERROR_START,
                         ERR_NO_INIT,
                         ERR_TTY_SET,
                         ERR_TTY_OPEN,
                         ERR_MMAP,
                         ERR_WRITE,
                         ERR_TIME_OUT,
                         ERR_LOST_DATA,
                         ERR_PACKAGE_NOT_FOUND,
                         ERR_NO_SPACE,
                         ERR_NO_DATA,
                         ERR_CANT_GET,
                         ERR_VERSION_COMPATIBLE,
                         ERR_VERSION_IMCOMPATIBLE,
                         ERR_MCU_IN_UPGREADE_MODE,
                         ERR_OPEN,
                         ERR_AGAIN,
                         ERR_READ,
                         ERR_ALLOC,
                         ERR_FILE,
                         ERR_IOCTL,
                         ERR_INIT,
                         ERR_BUSY,
                         ERR_UNKNOWN,
                         ERR_UNSUPPORT,
                         ERR_FOUND_LOG,
                         ERROR_END,
                         ERR_CRC,
                         ERR_LOCATE,
                         ERR_OVER_SIZE,
                         ERR_PARA};
    std::vector<std::string> seen;
    for (int code : codes) {
        std::string word = errno2str(code);
        EXPECT_NE(word, "undefined") << code;
        for (const std::string &other : seen) {
            EXPECT_NE(word, other) << code;
        }
        seen.push_back(word);
    }
}

// A fixed firmware header whose text forms the tests below compare byte for byte.
FwInfo_st sample_fw() {
    FwInfo_st fw{};
    FirmwareVer_st &ver = fw.stFirmwareVer;
    ver.FirmwareVerMajor = 3;
    ver.FirmwareVerMinor = 0;
    ver.FirmwareVerBuild = 12;
    ver.FirmwareARCH = 'S';
    ver.FirmwareProject = 'V';
    ver.FirmwareDevelpProcess = 'R';
    ver.FirmwareBuidType = 'R';
    std::memcpy(ver.FirmwareBuilder, "sim", 3);
    ver.FirmwareTs = 1700000000u;
    ver.FirmwareHardware.aHardware[0] = 0x21; // bA = 1, bB = 2
    fw.stFirmwareBase.u32FirmwareSize = 2048;
    // The digest is written byte by byte, A0 to AF, so the expected md5 text shows the bytes in
    // memory order.
    uint8_t *md5 = reinterpret_cast<uint8_t *>(fw.stFirmwareBase.u32FirmwareMd5);
    for (int i = 0; i < 16; ++i) {
        md5[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return fw;
}

TEST(VersionText, SingleStringAndFullLineFollowTheDocumentedLayout) {
    FwInfo_st fw = sample_fw();
    // The short form is the arch, project and stage letters, "_V", the dotted version, "_" and the
    // type letter. In the long line the hardware byte 0x21 prints as "12", low nibble first, and
    // the rest of that field as zeros.
    EXPECT_STREQ(FwInfo2SingleStr(&fw), "SVR_V3.0.12_R");
    EXPECT_STREQ(FwInfo2Str(&fw),
                 "ver=3.0.12 arch=S project=V stage=R type=R builder=sim ts=1700000000 "
                 "hw=12000000000000000000000000 size=2048 "
                 "md5=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

// Unprintable letters become '-' in the short form. In the long line the builder's newline becomes
// '.', and the space right after "ten.chars!" shows that nothing past the ten copied bytes, the
// 'X' included, is printed.
TEST(VersionText, UnprintableLettersAndAFullBuilderStayOnOneLine) {
    FwInfo_st fw = sample_fw();
    fw.stFirmwareVer.FirmwareARCH = '\0';
    fw.stFirmwareVer.FirmwareBuidType = '\n';
    std::memcpy(fw.stFirmwareVer.FirmwareBuilder, "ten\nchars!", 10); // no terminator
    fw.stFirmwareVer.aReserved2[0] = 'X';
    EXPECT_STREQ(FwInfo2SingleStr(&fw), "-VR_V3.0.12_-");
    std::string line = FwInfo2Str(&fw);
    EXPECT_NE(line.find("builder=ten.chars! "), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(VersionText, BootLoaderVersion) {
    // The numbers after the first field are the three version parts, the type and the time stamp,
    // in the order the text shows them.
    BootVer_st boot{0x5A5AC33Cu, 1690000000u, 1, 2, 3, 4};
    EXPECT_STREQ(BootVer2Str(&boot), "1.2.3 type=4 ts=1690000000");
}

// Lines the trace hook received, each with its level.
std::vector<std::pair<int, std::string>> s_lines;
void capture(int level, const char *line) {
    s_lines.emplace_back(level, line);
}

TEST(DumpPrintHex, SendsAHeadingAndSixteenBytesPerLineAtTheGivenLevel) {
    s_lines.clear();
    // The hook is removed again right after the dump, so no later output lands in s_lines.
    uart_api_set_trace(capture);
    uint8_t bytes[18];
    // Byte i is i times 17: 0x00, 0x11 and so on up to 0xFF at i = 15, then 272 and 289 wrap to
    // 0x10 and 0x21.
    for (int i = 0; i < 18; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 17);
    }
    dump_print_hex(7, bytes, sizeof(bytes), "frame");
    uart_api_set_trace(nullptr);
    // A heading with the byte count comes first, then lines of up to sixteen bytes, each with a
    // four-digit hex offset. The 18 bytes make one full line at 0000 and two bytes at 0010.
    const std::vector<std::pair<int, std::string>> expected = {
        {7, "frame: 18 bytes\n"},
        {7, "0000: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n"},
        {7, "0010: 10 21\n"},
    };
    EXPECT_EQ(s_lines, expected);
}

} // namespace
