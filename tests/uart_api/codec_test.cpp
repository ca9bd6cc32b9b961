// Framing of MCU packages against vectors worked out by hand, and the receiver's recovery from
// everything a noisy line can do to a frame.
#include "codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common_mcu.h"
#include "uart_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One hand-worked case: the request flag, index and item bytes given to the encoder, and the
// complete frame they must produce.
struct Vector {
    const char *what;
    uint8_t request;
    uint8_t index;
    Bytes items;
    Bytes frame;
};

const std::vector<Vector> &vectors() {
    // Each frame is 0x7E, 0xD0 0x02, the request, the index, the items, two checksum bytes, then
    // 0x7E. A 0x7E inside is sent as 0x7D 0x5E and a 0x7D as 0x7D 0x5D, whether it sits in the
    // index, an item or the checksum. The same table drives both encoding and decoding.
    static const std::vector<Vector> table = {
        {"get firmware info",
         0,
         0x01,
         {0x80, 0x00},
         {0x7E, 0xD0, 0x02, 0x00, 0x01, 0x80, 0x00, 0xC2, 0x8F, 0x7E}},
        {"index that needs escaping",
         1,
         0x7E,
         {0xB1, 0x04, 0x03, 0x00, 0x00, 0x00},
         {0x7E, 0xD0, 0x02, 0x01, 0x7D, 0x5E, 0xB1, 0x04, 0x03, 0x00, 0x00, 0x00, 0x78, 0x0A,
          0x7E}},
        {"empty package", 0, 0x05, {}, {0x7E, 0xD0, 0x02, 0x00, 0x05, 0x12, 0x06, 0x7E}},
        {"factory text",
         1,
         0x22,
         {0xF6, 0x0B, 'A', 'T', '+', 'B', 'A', 'T', 'V', 'O', 'L', '?', '%'},
         {0x7E, 0xD0, 0x02, 0x01, 0x22, 0xF6, 0x0B, 0x41, 0x54, 0x2B, 0x42,
          0x41, 0x54, 0x56, 0x4F, 0x4C, 0x3F, 0x25, 0xE4, 0x40, 0x7E}},
        {"payload byte that needs escaping",
         0,
         0x09,
         {0xD1, 0x01, 0x7D},
         {0x7E, 0xD0, 0x02, 0x00, 0x09, 0xD1, 0x01, 0x7D, 0x5D, 0x06, 0x38, 0x7E}},
        {"checksum byte that needs escaping",
         0,
         0x05,
         {0x81, 0x00},
         {0x7E, 0xD0, 0x02, 0x00, 0x05, 0x81, 0x00, 0x2D, 0x7D, 0x5E, 0x7E}},
        {"session opening",
         0,
         0x03,
         {0xD6, 0x04, 0x78, 0x56, 0x34, 0x12},
         {0x7E, 0xD0, 0x02, 0x00, 0x03, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0x8D, 0xCD, 0x7E}},
        {"factory text behind its reply tag",
         1,
         0x10,
         {0xD7, 0x04, 0x01, 0x00, 0x00, 0x00, 0xF6, 0x03, 'A', 'T', '%'},
         {0x7E, 0xD0, 0x02, 0x01, 0x10, 0xD7, 0x04, 0x01, 0x00, 0x00, 0x00, 0xF6, 0x03, 0x41, 0x54,
          0x25, 0xF8, 0x64, 0x7E}},
        {"answer with the session",
         0,
         0x01,
         {0xD1, 0x01, 0x10, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12},
         {0x7E, 0xD0, 0x02, 0x00, 0x01, 0xD1, 0x01, 0x10, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xE0,
          0xD0, 0x7E}},
        {"request with session and tag",
         1,
         0x10,
         {0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7, 0x04, 0x01, 0x00, 0x00, 0x00, 0xF6, 0x03, 'A',
          'T', '%'},
         {0x7E, 0xD0, 0x02, 0x01, 0x10, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7, 0x04,
          0x01, 0x00, 0x00, 0x00, 0xF6, 0x03, 0x41, 0x54, 0x25, 0x92, 0x6A, 0x7E}},
        {"answer with its tagged text",
         0,
         0x01,
         {0xD1, 0x01, 0x10, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7, 0x04,
          0x01, 0x00, 0x00, 0x00, 0xF6, 0x04, 'o',  'k',  ';',  '\n'},
         {0x7E, 0xD0, 0x02, 0x00, 0x01, 0xD1, 0x01, 0x10, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7,
          0x04, 0x01, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x6F, 0x6B, 0x3B, 0x0A, 0xFC, 0x23, 0x7E}},
        {"the same answer replayed with the next index",
         0,
         0x02,
         {0xD1, 0x01, 0x10, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7, 0x04,
          0x01, 0x00, 0x00, 0x00, 0xF6, 0x04, 'o',  'k',  ';',  '\n'},
         {0x7E, 0xD0, 0x02, 0x00, 0x02, 0xD1, 0x01, 0x10, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7,
          0x04, 0x01, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x6F, 0x6B, 0x3B, 0x0A, 0x4A, 0x4B, 0x7E}},
        {"late text asking for an answer",
         1,
         0x03,
         {0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7, 0x04, 0x01, 0x00, 0x00, 0x00, 0xF6, 0x04, 'o',
          'k', ';', '\n'},
         {0x7E, 0xD0, 0x02, 0x01, 0x03, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0xD7, 0x04,
          0x01, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x6F, 0x6B, 0x3B, 0x0A, 0x11, 0xC4, 0x7E}},
        {"version question naming revision 2",
         1,
         0x20,
         {0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0x80, 0x00, 0xD8, 0x01, 0x02},
         {0x7E, 0xD0, 0x02, 0x01, 0x20, 0xD6, 0x04, 0x78, 0x56, 0x34, 0x12, 0x80, 0x00, 0xD8, 0x01,
          0x02, 0x5A, 0x42, 0x7E}},
    };
    return table;
}

// The decoder's output: the header bytes, request and index before the items, with no flags,
// escapes or checksum.
Bytes package_of(uint8_t request, uint8_t index, const Bytes &items) {
    Bytes pkg = {0xD0, 0x02, request, index};
    pkg.insert(pkg.end(), items.begin(), items.end());
    return pkg;
}

Bytes encode(uint8_t request, uint8_t index, const Bytes &items) {
    // framed_max gives the worst-case frame length for the item count; a failed encode returns n ≤
    // 0 and leaves an empty vector, which then fails the comparison.
    Bytes out(static_cast<size_t>(mcu_codec::framed_max(static_cast<int>(items.size()))));
    int n = mcu_codec::encode_frame(request, index, items.data(), static_cast<int>(items.size()),
                                    out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Bytes go in one at a time, as from a line; push returns true when a complete package is ready,
// and it is copied at once, before the next push.
std::vector<Bytes> decode(const Bytes &stream, mcu_codec::Decoder &decoder) {
    std::vector<Bytes> packages;
    for (uint8_t byte : stream) {
        if (decoder.push(byte)) {
            packages.emplace_back(decoder.package(), decoder.package() + decoder.size());
        }
    }
    return packages;
}

std::vector<Bytes> decode(const Bytes &stream) {
    mcu_codec::Decoder decoder;
    return decode(stream, decoder);
}

void append(Bytes &to, const Bytes &from) {
    to.insert(to.end(), from.begin(), from.end());
}

TEST(Crc16, MatchesThePublishedCheckValue) {
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE over the ASCII digits 1 to 9.
    EXPECT_EQ(mcu_codec::crc16(text, sizeof(text)), 0x29B1);
}

TEST(Frame, EncodesTheHandComputedVectors) {
    for (const Vector &v : vectors()) {
        // The frame must match byte for byte, escapes and checksum included.
        EXPECT_EQ(encode(v.request, v.index, v.items), v.frame) << v.what;
    }
}

TEST(Frame, DecodesTheHandComputedVectors) {
    for (const Vector &v : vectors()) {
        std::vector<Bytes> got = decode(v.frame);
        // A single frame must give exactly one package.
        ASSERT_EQ(got.size(), 1u) << v.what;
        EXPECT_EQ(got[0], package_of(v.request, v.index, v.items)) << v.what;
    }
}

TEST(Frame, SrcToPackageFitsNinetyFourBytesInTheCallersBuffer) {
    // Every 0x7E doubles when escaped, so 94 items take 188 bytes before the header, checksum and
    // flags; the whole frame must still fit in 264.
    Bytes items(94, 0x7E); // all escaped: the worst case
    uint8_t out[264];
    int n = src2package(items.data(), static_cast<int>(items.size()), out);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 264);
    std::vector<Bytes> got = decode(Bytes(out, out + n));
    ASSERT_EQ(got.size(), 1u);
    // The first four package bytes are the header, request and index; what follows must be the
    // items unchanged.
    EXPECT_EQ(Bytes(got[0].begin() + 4, got[0].end()), items);
}

TEST(Frame, CarriesTheLargestPackageAndRefusesALargerOne) {
    Bytes largest(mcu_codec::PKG_ITEMS_MAX);
    for (size_t i = 0; i < largest.size(); ++i) {
        // Items counting up give each position a different value, so a dropped or moved byte
        // shows.
        largest[i] = static_cast<uint8_t>(i);
    }
    std::vector<Bytes> got = decode(encode(1, 200, largest));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], package_of(1, 200, largest));

    Bytes too_big(mcu_codec::PKG_ITEMS_MAX + 1);
    uint8_t out[mcu_codec::framed_max(mcu_codec::PKG_ITEMS_MAX + 1)];
    // One item over PKG_ITEMS_MAX is refused with a negative result, even though the buffer is big
    // enough.
    EXPECT_LT(mcu_codec::encode_frame(0, 1, too_big.data(), static_cast<int>(too_big.size()), out,
                                      sizeof(out)),
              0);
    // The largest package is also refused with a buffer one byte under framed_max, so the caller's
    // buffer must cover the worst case.
    EXPECT_LT(mcu_codec::encode_frame(0, 1, largest.data(), static_cast<int>(largest.size()), out,
                                      mcu_codec::framed_max(mcu_codec::PKG_ITEMS_MAX) - 1),
              0);
}

TEST(Decoder, DropsEachDamagedFrameAndKeepsTheNextGoodOne) {
    const Bytes good = encode(0, 7, {0x08, 0x01, 0x55});
    Bytes bad_crc = encode(0, 3, {0x80, 0x00});
    // Byte 5 is the first item byte, after the flag, header, request and index; flipping one bit
    // there leaves the checksum wrong.
    bad_crc[5] ^= 0x01;
    Bytes overlong = {0x7E};
    // A flag followed by PKG_MAX + 8 bytes with no closing flag; the decoder must drop it rather
    // than keep growing, then pick up the good frame's flag.
    overlong.insert(overlong.end(), mcu_codec::PKG_MAX + 8, 0x11);
    struct Case {
        const char *what;
        Bytes damaged;
    };
    const Case cases[] = {
        {"bad checksum", bad_crc},
        {"cut frame", Bytes(good.begin(), good.end() - 4)},
        {"over-long frame", overlong},
        {"index 0", encode(0, 0, {0x80, 0x00})},
        {"wrong first item", {0x7E, 0xD1, 0x02, 0x00, 0x01, 0x00, 0x00, 0x7E}},
        {"bad escape", {0x7E, 0xD0, 0x02, 0x00, 0x7D, 0x11, 0x01, 0x02, 0x03}},
        {"escape cut by a flag", {0x7E, 0xD0, 0x02, 0x00, 0x01, 0x7D}},
        {"too short", {0x7E, 0xD0, 0x02, 0x7E}},
    };
    for (const Case &c : cases) {
        // Each damaged frame is followed by the good one: exactly that package must come out, and
        // bad_frames must count at least one drop.
        Bytes stream = c.damaged;
        append(stream, good);
        mcu_codec::Decoder decoder;
        std::vector<Bytes> got = decode(stream, decoder);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0], package_of(0, 7, {0x08, 0x01, 0x55})) << c.what;
        EXPECT_GE(decoder.bad_frames(), 1u) << c.what;
    }
}

TEST(Decoder, DeliversExactlyTheGoodFramesAmidRandomGarbage) {
    // A fixed seed makes every run see the same stream, so a failure repeats.
    std::mt19937 rng(4711);
    auto byte = [&rng] { return static_cast<uint8_t>(rng()); };
    // Garbage rich in flag and escape bytes, the ones that can fool a receiver.
    auto noise = [&](size_t n) {
        Bytes out(n);
        for (uint8_t &b : out) {
            // Three of every eight picks force 0x7E, 0x7D or 0xD0; the rest are random bytes.
            uint32_t pick = rng() % 8;
            b = pick == 0 ? 0x7E : pick == 1 ? 0x7D : pick == 2 ? 0xD0 : byte();
        }
        return out;
    };
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        // Up to 63 items, an index from 1 to 255 since index 0 is rejected, and a request of 0 or
        // 1.
        Bytes items(rng() % 64);
        for (uint8_t &b : items) {
            b = byte();
        }
        uint8_t index = static_cast<uint8_t>(1 + rng() % 255);
        uint8_t request = static_cast<uint8_t>(rng() % 2);
        Bytes frame = encode(request, index, items);
        switch (rng() % 6) {
        case 0: { // a cut copy in front; without at least its checksum it must not pass
            // keep runs from 1 to size − 3, so the copy always lacks at least the last three
            // bytes, the closing flag among them.
            long keep = static_cast<long>(1 + rng() % (frame.size() - 3));
            append(stream, Bytes(frame.begin(), frame.begin() + keep));
            break;
        }
        case 1: { // a corrupted copy in front
            Bytes spoiled = frame;
            // A position from 1 to size − 2 skips both flags, and XOR with 1 to 255 always changes
            // the byte.
            spoiled[1 + rng() % (spoiled.size() - 2)] ^= static_cast<uint8_t>(1 + rng() % 255);
            append(stream, spoiled);
            break;
        }
        default:
            break;
        }
        append(stream, noise(rng() % 40));
        append(stream, frame);
        sent.push_back(package_of(request, index, items));
    }
    // Only the intact frames may come out, in order: no cut or spoiled copy and no noise may add a
    // package.
    EXPECT_EQ(decode(stream), sent);
}

// Items are an id byte, a length byte and that many payload bytes: 0x08 0x02 0x01 0x02 is id 8
// with two bytes, and 0x85 0x00 is id 133 with none. get_next returns the id, 0 at the end, and
// ERR_LOST_DATA on a malformed item.
TEST(GetNext, WalksItemsAndStopsAtTheFirstMalformedOne) {
    struct Case {
        const char *what;
        Bytes list;
        std::vector<int> ids; // ids returned before the end
        int last;             // what ends the walk
    };
    const Case cases[] = {
        {"well formed", {0x08, 0x02, 0x01, 0x02, 0x85, 0x00, 0xF6, 0x01, 'x'}, {8, 133, 246}, 0},
        {"length beyond the end", {0x08, 0x02, 0x01, 0x02, 0x0E, 0x04, 0x01}, {8}, ERR_LOST_DATA},
        {"dangling byte", {0x85, 0x00, 0x86}, {133}, ERR_LOST_DATA},
        {"id zero", {0x00, 0x00, 0x85, 0x00}, {}, ERR_LOST_DATA},
        {"empty", {}, {}, 0},
    };
    for (const Case &c : cases) {
        Bytes list = c.list;
        uint8_t *cursor = list.data();
        int remaining = static_cast<int>(list.size());
        uint8_t *payload = nullptr;
        int len = -1;
        std::vector<int> ids;
        int got;
        while ((got = get_next(&cursor, &remaining, &payload, &len)) > 0) {
            // Each payload handed out must lie inside the list, so a length running past the end
            // never yields a payload.
            ASSERT_GE(payload, list.data()) << c.what;
            ASSERT_LE(payload + len, list.data() + list.size()) << c.what;
            ids.push_back(got);
        }
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(got, c.last) << c.what;
        // After the walk ends, whether at the end or on an error, a further call returns 0.
        EXPECT_EQ(get_next(&cursor, &remaining, &payload, &len), 0) << c.what;
    }
}

} // namespace
