#pragma once
// Framing of MCU packages (PROTOCOL.md, sections 2 and 3): the one codec that the library and
// the simulated MCU share. It knows item ids and lengths only as bytes; the catalogue of what
// they mean lives in the headers of libuart_api/include.

#include <cstddef>
#include <cstdint>

namespace mcu_codec {

constexpr uint8_t FRAME_FLAG = 0x7E;
constexpr uint8_t FRAME_ESC = 0x7D;
constexpr uint8_t FRAME_ESC_XOR = 0x20;

constexpr uint8_t PKG_INDEX_ID = 208; // COMM_PKGINDEXITEM_ID
constexpr int PKG_INDEX_ITEM_LEN = 4; // id, length, u8Request, u8Index
constexpr int PKG_ITEMS_MAX = 1020;   // item bytes after the index item
constexpr int PKG_MAX = PKG_INDEX_ITEM_LEN + PKG_ITEMS_MAX;
constexpr int CRC_LEN = 2;

// Worst case: every byte escaped, plus the two flags.
constexpr int framed_max(int item_bytes) {
    return 2 + 2 * (PKG_INDEX_ITEM_LEN + item_bytes + CRC_LEN);
}

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR).
uint16_t crc16(const uint8_t *data, size_t n, uint16_t crc = 0xFFFF);

// Frames one package. Returns the framed length, or -1 when n is out of range or out_size is
// too small for the worst case of n.
int encode_frame(uint8_t request, uint8_t index, const uint8_t *items, int n, uint8_t *out,
                 int out_size);

// Next package index after index: 1..255, 0 skipped.
constexpr uint8_t next_index(uint8_t index) {
    return index == 255 ? 1 : static_cast<uint8_t>(index + 1);
}

// Byte-at-a-time receiver. push() returns true when the byte completed a good package, which
// package()/size() then hold (index item first, CRC removed) until the next push().
class Decoder {
  public:
    bool push(uint8_t byte);
    const uint8_t *package() const { return buf_; }
    int size() const { return done_; }
    uint8_t request() const { return buf_[2]; }
    uint8_t index() const { return buf_[3]; }

    // Frames dropped for a bad checksum, header, escape or length.
    uint32_t bad_frames() const { return bad_; }

  private:
    enum class State { Hunt, Frame, Escape };
    bool finish();

    State state_ = State::Hunt;
    int len_ = 0;
    int done_ = 0;
    uint32_t bad_ = 0;
    uint8_t buf_[PKG_MAX + CRC_LEN] = {};
};

// Walks an item list. Returns the id of the next item (1..255) and advances the cursor, 0 at
// the end, or -1 on a malformed item (id 0, or a length beyond the end), after which the
// remaining count is 0.
int next_item(const uint8_t **cursor, int *remaining, const uint8_t **payload, int *len);

} // namespace mcu_codec
