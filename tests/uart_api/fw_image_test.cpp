// Firmware images: the MD5 they carry and the header rules the upgrade relies on.
#include "fw_image.h"
#include "md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_mcu.h"

namespace {

// Hashes text with Md5 and returns the digest as 32 lowercase hex characters, two per digest byte
// in digest order; for empty text the loop never runs and final alone produces the digest.
std::string md5_hex(const std::string &text) {
    Md5 md5;
    // Fed in uneven pieces, so that block boundaries fall inside an update.
    for (size_t at = 0; at < text.size(); at += 7) {
        // Each call takes at most 7 bytes, the last one whatever remains: the 80-character case
        // goes in as eleven pieces of 7 and one of 3.
        md5.update(text.data() + at, text.size() - at < 7 ? text.size() - at : 7);
    }
    uint8_t digest[16];
    md5.final(digest);
    std::string hex;
    char pair[3];
    for (uint8_t b : digest) {
        // The buffer of 3 holds two hex digits and the terminating zero.
        std::snprintf(pair, sizeof(pair), "%02x", b);
        hex += pair;
    }
    return hex;
}

// The inputs run from empty to 80 bytes, so the last one spans more than one 64-byte MD5 block and
// the first calls final with no update before it.
TEST(Md5, MatchesTheReferenceSuite) {
    struct Case {
        std::string text;
        const char *digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(md5_hex(c.text), c.digest) << '"' << c.text << '"';
    }
}

struct Image {
    FwInfo_st hdr{};
    std::vector<uint8_t> body;
};

// Body bytes follow i * 13 truncated to 8 bits (byte 1 is 13, byte 20 is 260 mod 256 = 4); only
// the major version is set before sealing, and each test starts from the image fw_image_check
// accepts.
Image sealed_image(size_t size) {
    Image image;
    image.body.resize(size);
    for (size_t i = 0; i < size; ++i) {
        image.body[i] = static_cast<uint8_t>(i * 13);
    }
    image.hdr.stFirmwareVer.FirmwareVerMajor = 3;
    fw_image_seal(&image.hdr, image.body.data(), static_cast<uint32_t>(size));
    return image;
}

TEST(FwImage, ASealedImagePassesAndItsHeaderSumsToZero) {
    Image image = sealed_image(1000);
    EXPECT_EQ(fw_image_check(image.hdr, image.body.data(), image.body.size()), 0);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&image.hdr);
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof(image.hdr); ++i) {
        sum = static_cast<uint8_t>(sum + p[i]);
    }
    EXPECT_EQ(sum, 0);
    // The two expectations can hold together only where a uint32_t is stored little-endian.
    EXPECT_EQ(image.hdr.stFirmwareBase.u32FirmwareMagic, 0x5746434Du);
    EXPECT_EQ(std::memcmp(&image.hdr.stFirmwareBase.u32FirmwareMagic, "MCFW", 4), 0);
}

// Each case spoils one rule on its own fresh image and expects that rule's error code, not just
// any failure.
TEST(FwImage, EveryBrokenRuleIsRefused) {
    struct Case {
        const char *what;
        void (*spoil)(Image &);
        int expected;
    };
    const Case cases[] = {
        {"image byte changed", [](Image &i) { i.body[500] ^= 0x40; }, ERR_CRC},
        {"image cut short", [](Image &i) { i.body.pop_back(); }, ERR_CRC},
        {"header byte changed", [](Image &i) { i.hdr.stFirmwareVer.FirmwareVerBuild ^= 0x01; },
         ERR_CRC},
        // The same four bytes in another order: the header sum still holds.
        {"wrong magic", [](Image &i) { i.hdr.stFirmwareBase.u32FirmwareMagic = 0x4D434657u; },
         ERR_CRC},
        {"too large",
         [](Image &i) {
             // Resealing after growing keeps header sum and digest consistent with the larger
             // body, so only the size limit is left to refuse it.
             i.body.resize(MCU_FW_IMAGE_MAX + 1);
             fw_image_seal(&i.hdr, i.body.data(), static_cast<uint32_t>(i.body.size()));
         },
         ERR_OVER_SIZE},
    };
    for (const Case &c : cases) {
        Image image = sealed_image(1000);
        c.spoil(image);
        EXPECT_EQ(fw_image_check(image.hdr, image.body.data(), image.body.size()), c.expected)
            << c.what;
    }
}

// A byte-for-byte copy matches; changing only the build number, or sealing a body one byte longer,
// must each make the headers differ.
TEST(FwImage, SameFirmwareMeansSameVersionAndDigest) {
    Image a = sealed_image(100);
    Image b = a;
    EXPECT_TRUE(fw_same_firmware(a.hdr, b.hdr));
    b.hdr.stFirmwareVer.FirmwareVerBuild = 9;
    EXPECT_FALSE(fw_same_firmware(a.hdr, b.hdr));
    Image c = sealed_image(101);
    EXPECT_FALSE(fw_same_firmware(a.hdr, c.hdr));
}

} // namespace
