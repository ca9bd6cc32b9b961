/*
 * Seals and verifies firmware headers. Sealing stores the magic, size and MD5 of the image, then a
 * checksum byte chosen so that every header byte sums to 0 modulo 256. fw_header_check can judge a
 * header before any image bytes arrive. fw_image_check adds the size and MD5 comparison once the
 * whole image is present.
 */
#include "fw_image.h"

#include <cstring>

#include "common_mcu.h"
#include "md5.h"

namespace {

uint8_t header_sum(const FwInfo_st &hdr) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&hdr);
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof(hdr); ++i) {
        sum = static_cast<uint8_t>(sum + p[i]);
    }
    return sum;
}

void image_md5(const uint8_t *image, size_t size, uint32_t out[4]) {
    Md5 md5;
    md5.update(image, size);
    uint8_t digest[16];
    md5.final(digest);
    // The 16 digest bytes go into the four words unchanged; memcmp later compares them byte for
    // byte.
    std::memcpy(out, digest, sizeof(digest));
}

} // namespace

void fw_image_seal(FwInfo_st *hdr, const uint8_t *image, uint32_t size) {
    hdr->stFirmwareBase.u32FirmwareMagic = MCU_FW_MAGIC;
    hdr->stFirmwareBase.u32FirmwareSize = size;
    image_md5(image, size, hdr->stFirmwareBase.u32FirmwareMd5);
    // Zeroed first so the old checksum does not count itself: if the other bytes sum to 0x37, the
    // byte becomes 0xC9 and the total wraps to 0.
    hdr->stFirmwareBase.u8FirmwareCrc = 0;
    hdr->stFirmwareBase.u8FirmwareCrc = static_cast<uint8_t>(0x100 - header_sum(*hdr));
}

int fw_header_check(const FwInfo_st &hdr) {
    if (hdr.stFirmwareBase.u32FirmwareMagic != MCU_FW_MAGIC || header_sum(hdr) != 0) {
        return ERR_CRC;
    }
    if (hdr.stFirmwareBase.u32FirmwareSize == 0) {
        return ERR_CRC;
    }
    if (hdr.stFirmwareBase.u32FirmwareSize > MCU_FW_IMAGE_MAX) {
        return ERR_OVER_SIZE;
    }
    return 0;
}

int fw_image_check(const FwInfo_st &hdr, const uint8_t *image, size_t size) {
    int ret = fw_header_check(hdr);
    if (ret < 0) {
        return ret;
    }
    // A size mismatch fails before the MD5 is computed.
    if (hdr.stFirmwareBase.u32FirmwareSize != size) {
        return ERR_CRC;
    }
    uint32_t md5[4];
    image_md5(image, size, md5);
    if (std::memcmp(md5, hdr.stFirmwareBase.u32FirmwareMd5, sizeof(md5)) != 0) {
        return ERR_CRC;
    }
    return 0;
}

bool fw_same_firmware(const FwInfo_st &a, const FwInfo_st &b) {
    const FirmwareVer_st &va = a.stFirmwareVer;
    const FirmwareVer_st &vb = b.stFirmwareVer;
    return va.FirmwareVerMajor == vb.FirmwareVerMajor &&
           va.FirmwareVerMinor == vb.FirmwareVerMinor &&
           va.FirmwareVerBuild == vb.FirmwareVerBuild &&
           std::memcmp(a.stFirmwareBase.u32FirmwareMd5, b.stFirmwareBase.u32FirmwareMd5,
                       sizeof(a.stFirmwareBase.u32FirmwareMd5)) == 0;
}
