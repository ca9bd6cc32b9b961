// Writes an MCU firmware image file for the bench: make_fw_image PATH VERSION [SIZE] [--spoil]
// (VERSION as major.minor.build), or with --program the raw program that SWD flashes (no
// header; VERSION is not used).

#include "fw_image_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char *argv[]) {
    unsigned major = 0, minor = 0, build = 0;
    char extra = 0;
    if (argc < 3 || std::sscanf(argv[2], "%u.%u.%u%c", &major, &minor, &build, &extra) != 3 ||
        major > 255 || minor > 255 || build > 255) {
        std::fprintf(stderr, "usage: %s PATH MAJOR.MINOR.BUILD [SIZE] [--spoil|--program]\n",
                     argv[0]);
        return 2;
    }
    size_t size = 4096;
    bool spoil = false;
    bool program = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--spoil") == 0) {
            spoil = true;
        } else if (std::strcmp(argv[i], "--program") == 0) {
            program = true;
        } else {
            size = std::strtoul(argv[i], nullptr, 0);
        }
    }
    std::string image =
        program ? e2e::MakeProgramImage(size)
                : e2e::MakeFirmwareImage(static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                                         static_cast<uint8_t>(build), size, spoil);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    return out.good() ? 0 : 1;
}
