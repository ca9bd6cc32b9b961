// The MCU link's receive path: a byte stream through the frame decoder and the item walker.
// Properties: a decoded package lies within the package buffer and walks without leaving it,
// and any item list survives framing and decoding unchanged.

#include "codec.h"
#include "common_mcu.h"
#include "fuzz_check.h"
#include "uart_api.h"

#include <cstring>
#include <vector>

namespace {

// Works on a copy sized exactly to the package, so a read past its end leaves the vector. Each
// item from get_next must lie inside the copy, and cursor plus remaining must always point at the
// copy's end, so items are taken from the front only.
void walk_items(const uint8_t *package, int size) {
    std::vector<uint8_t> copy(package, package + size);
    uint8_t *cursor = copy.data();
    int remaining = size;
    uint8_t *payload = nullptr;
    int len = 0;
    int id = 0;
    while ((id = get_next(&cursor, &remaining, &payload, &len)) > 0) {
        FUZZ_CHECK(payload >= copy.data() && len >= 0);
        FUZZ_CHECK(payload + len <= copy.data() + copy.size());
        FUZZ_CHECK(remaining >= 0 && cursor + remaining == copy.data() + copy.size());
    }
    // The walk ends at the first id that is not positive, which must be 0 or ERR_LOST_DATA; any
    // other code fails.
    FUZZ_CHECK(id == 0 || id == ERR_LOST_DATA);
}

void round_trip(const uint8_t *data, size_t size) {
    // The input doubles as a request byte, a nonzero index byte and the item list: {0x03, 0x07,
    // 0xAA} frames request 3, index 7 and one item byte.
    if (size < 2 || data[1] == 0) {
        return;
    }
    const uint8_t request = data[0];
    const uint8_t index = data[1];
    const uint8_t *items = data + 2;
    const int n = static_cast<int>(size - 2);
    if (n > mcu_codec::PKG_ITEMS_MAX) {
        return;
    }
    // framed_max(n) sizes the buffer for n item bytes, so encode_frame must return a positive
    // length.
    std::vector<uint8_t> framed(mcu_codec::framed_max(n));
    const int framed_len =
        mcu_codec::encode_frame(request, index, items, n, framed.data(), int(framed.size()));
    FUZZ_CHECK(framed_len > 0);
    mcu_codec::Decoder decoder;
    int packages = 0;
    // Fed byte by byte, the frame must complete exactly one package holding the header and the
    // same request, index and items, with no bad frame counted.
    for (int i = 0; i < framed_len; ++i) {
        if (decoder.push(framed[i])) {
            ++packages;
            FUZZ_CHECK(decoder.size() == mcu_codec::PKG_INDEX_ITEM_LEN + n);
            FUZZ_CHECK(decoder.request() == request && decoder.index() == index);
            FUZZ_CHECK(std::memcmp(decoder.package() + mcu_codec::PKG_INDEX_ITEM_LEN, items,
                                   size_t(n)) == 0);
        }
    }
    FUZZ_CHECK(packages == 1 && decoder.bad_frames() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A fresh decoder over the raw input; every package it completes must fit between the header
    // length and PKG_MAX before it is walked.
    mcu_codec::Decoder decoder;
    for (size_t i = 0; i < size; ++i) {
        if (decoder.push(data[i])) {
            FUZZ_CHECK(decoder.size() >= mcu_codec::PKG_INDEX_ITEM_LEN);
            FUZZ_CHECK(decoder.size() <= mcu_codec::PKG_MAX);
            walk_items(decoder.package(), decoder.size());
        }
    }
    round_trip(data, size);
    return 0;
}
