#pragma once
// MCU firmware image files as the upgrade loader takes them: a sealed FwInfo_st header, then
// the image. Shared by the start-up tests and the demo's image maker.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fw.h"
#include "fw_image.h"

namespace e2e {

// A file of version major.minor.build with size image bytes. spoil flips one image byte after
// sealing, so the file no longer matches its header.
inline std::string MakeFirmwareImage(uint8_t major, uint8_t minor, uint8_t build, size_t size,
                                     bool spoil = false) {
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<uint8_t>(i * 31 + build);
    }
    FwInfo_st hdr{};
    hdr.stFirmwareVer.FirmwareARCH = 'S';
    hdr.stFirmwareVer.FirmwareProject = 'V';
    hdr.stFirmwareVer.FirmwareDevelpProcess = 'R';
    hdr.stFirmwareVer.FirmwareBuidType = 'R';
    hdr.stFirmwareVer.FirmwareVerMajor = major;
    hdr.stFirmwareVer.FirmwareVerMinor = minor;
    hdr.stFirmwareVer.FirmwareVerBuild = build;
    std::memcpy(hdr.stFirmwareVer.FirmwareBuilder, "bench", 5);
    fw_image_seal(&hdr, body.data(), static_cast<uint32_t>(body.size()));
    if (spoil && !body.empty()) {
        body[body.size() / 2] ^= 0x20;
    }
    std::string file(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
    file.append(reinterpret_cast<const char *>(body.data()), body.size());
    return file;
}

// A raw MCU program as SWD flashes it (no header): a vector table whose stack pointer is the top
// of a 20 KiB SRAM and whose reset vector lies inside the image, then made-up code.
inline std::string MakeProgramImage(size_t size) {
    std::string image(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<char>(i * 7 + 3);
    }
    const uint32_t reset =
        (0x08000000u + static_cast<uint32_t>(std::min<size_t>(size, 0x200)) / 2) | 1u;
    const uint32_t vectors[2] = {0x20005000u, reset};
    std::memcpy(image.data(), vectors, sizeof(vectors)); // little-endian, as the MCU reads it
    return image;
}

} // namespace e2e
