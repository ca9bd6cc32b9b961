// The -u image's header checks on arbitrary bytes: the first 64 bytes as the header, the rest
// as the image. Properties: an image that passes has a header that passes on its own, and any
// image sealed afresh passes.

#include "fuzz_check.h"
#include "fw.h"
#include "fw_image.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(FwInfo_st)) {
        return 0;
    }
    FwInfo_st header{};
    memcpy(&header, data, sizeof(header));
    const uint8_t *image = data + sizeof(header);
    const size_t image_size = size - sizeof(header);
    if (fw_image_check(header, image, image_size) == 0) {
        FUZZ_CHECK(fw_header_check(header) == 0);
    }
    FwInfo_st sealed = header;
    fw_image_seal(&sealed, image, static_cast<uint32_t>(image_size));
    if (fw_header_check(sealed) == 0) {
        FUZZ_CHECK(fw_image_check(sealed, image, image_size) == 0);
    }
    return 0;
}
