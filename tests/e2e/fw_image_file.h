#pragma once
// MCU firmware image files as the upgrade loader takes them: a sealed FwInfo_st header, then
// the image. Shared by the start-up tests and the demo's image maker.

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

} // namespace e2e
