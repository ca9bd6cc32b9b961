/*
 * Computes an MD5 digest incrementally. update copies bytes into a 64-byte buffer and compresses
 * each full buffer into the four-word state with block. final appends 0x80, zeros and the 64-bit
 * little-endian bit count, then writes the state out little-endian. Call update any number of
 * times with any sizes, then final once.
 */
#include "md5.h"

#include <cstring>

namespace {

constexpr uint32_t INIT_STATE[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-round shift amounts and the sine-derived constants of RFC 1321, section 3.4.
constexpr int SHIFT[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t SINE[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

// n always comes from SHIFT (4 to 23), so neither shift ever reaches 32, which would be undefined.
uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Little-endian: bytes 01 02 03 04 give 0x04030201.
uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

Md5::Md5() {
    std::memcpy(state_, INIT_STATE, sizeof(state_));
}

void Md5::block(const uint8_t *p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = load_le32(p + 4 * i);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Four rounds of 16 steps, each with its own mixing function and word order g; for example,
    // i=17 uses m[6], i=33 uses m[8] and i=49 uses m[7].
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + SINE[i] + m[g], SHIFT[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adds the block's result to the previous state; unsigned addition wraps modulo 2^32.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::update(const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Counted before buffering, so final's length covers every byte passed in; with n=0 nothing
    // changes.
    bytes_ += n;
    while (n > 0) {
        size_t take = sizeof(buf_) - used_;
        if (take > n) {
            take = n;
        }
        std::memcpy(buf_ + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
        // With used_=60 and n=10, 4 bytes fill and compress the buffer, and the other 6 start the
        // next block.
        if (used_ == sizeof(buf_)) {
            block(buf_);
            used_ = 0;
        }
    }
}

void Md5::final(uint8_t digest[16]) {
    // Taken before padding, because the update calls below also add to bytes_.
    uint64_t bits = bytes_ * 8;
    static const uint8_t pad[64] = {0x80};
    // Pads until 8 bytes remain in the block for the length: used_=10 pads 46 bytes; used_=56 pads
    // 64, which needs a whole extra block.
    size_t pad_len = used_ < 56 ? 56 - used_ : 120 - used_;
    update(pad, pad_len);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    update(length, sizeof(length));
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
        }
    }
}
