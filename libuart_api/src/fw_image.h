#pragma once
// Firmware images and the upgrade loader's vocabulary (PROTOCOL.md, sections 6 and 7), shared
// by the library and the simulated MCU.

#include <cstddef>
#include <cstdint>

#include "fw.h"

// Link revision this library speaks; a firmware of the same major is usable.
constexpr uint8_t MCU_LINK_VER_MAJOR = 3;
constexpr uint8_t MCU_LINK_VER_MINOR = 0;

// FirmwareBase_st.u32FirmwareMagic of our images: the bytes "MCFW".
constexpr uint32_t MCU_FW_MAGIC = 0x5746434Du;
constexpr uint32_t MCU_FW_IMAGE_MAX = 256u * 1024u;
constexpr size_t MCU_FW_HEADER_LEN = sizeof(FwInfo_st);

// u8Op after "upgrade" in the AP's UPGRADE_ID items.
enum McuUpgradeOp_e : uint8_t {
    MCU_UPG_OP_ENTER = 1,
    MCU_UPG_OP_BEGIN = 2,
    MCU_UPG_OP_DATA = 3,
    MCU_UPG_OP_END = 4,
    MCU_UPG_OP_EXIT = 5,
};
// Upgrade_st.u8Val in the loader's answers.
enum McuUpgradeStatus_e : uint8_t {
    MCU_UPG_OK = 0,
    MCU_UPG_ERR_STATE = 1,
    MCU_UPG_ERR_HEADER = 2,
    MCU_UPG_ERR_OFFSET = 3,
    MCU_UPG_ERR_VERIFY = 4,
};
// Bytes of image per DATA item: 7 + 1 + 4 + 128 = 140 bytes of payload.
constexpr int MCU_UPG_CHUNK = 128;
constexpr int MCU_UPG_HEAD_LEN = 8; // "upgrade" + u8Op

// Fills magic, size, MD5 and the header checksum of hdr for the image.
void fw_image_seal(FwInfo_st *hdr, const uint8_t *image, uint32_t size);
// 0 when the header describes the image, ERR_OVER_SIZE or ERR_CRC otherwise.
int fw_image_check(const FwInfo_st &hdr, const uint8_t *image, size_t size);
// The header alone: magic, checksum and size limit (the image is checked at its end).
int fw_header_check(const FwInfo_st &hdr);
// Same firmware: version numbers and MD5 equal.
bool fw_same_firmware(const FwInfo_st &a, const FwInfo_st &b);
