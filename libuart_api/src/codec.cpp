/*
 * Frames packages for the serial link: crc16 covers the index item and items unstuffed,
 * encode_frame then byte-stuffs head, items and the CRC high byte first between two flags, and
 * Decoder reverses this one byte at a time. Decoder keeps its state across push calls: Hunt
 * ignores everything until a flag, Frame collects bytes, Escape undoes one stuffed byte, and each
 * flag closes the frame through finish. next_item walks the item list of a decoded package.
 */
#include "codec.h"

namespace mcu_codec {

namespace {

constexpr uint16_t CRC_POLY = 0x1021;
constexpr int MIN_PACKAGE = PKG_INDEX_ITEM_LEN + CRC_LEN;
constexpr int INDEX_ITEM_PAYLOAD = 2;

// The caller must leave room for two bytes; a flag 0x7E goes out as 0x7D 0x5E.
int put_stuffed(uint8_t byte, uint8_t *out, int pos) {
    if (byte == FRAME_FLAG || byte == FRAME_ESC) {
        out[pos++] = FRAME_ESC;
        out[pos++] = static_cast<uint8_t>(byte ^ FRAME_ESC_XOR);
    } else {
        out[pos++] = byte;
    }
    return pos;
}

} // namespace

uint16_t crc16(const uint8_t *data, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            if (crc & 0x8000) {
                crc = static_cast<uint16_t>((crc << 1) ^ CRC_POLY);
            } else {
                crc = static_cast<uint16_t>(crc << 1);
            }
        }
    }
    return crc;
}

int encode_frame(uint8_t request, uint8_t index, const uint8_t *items, int n, uint8_t *out,
                 int out_size) {
    // Checking against the worst case once spares a bound check per stuffed byte: n of 10 needs 2
    // + 2 * (4 + 10 + 2) = 34.
    if (n < 0 || n > PKG_ITEMS_MAX || (n > 0 && items == nullptr) || out == nullptr ||
        out_size < framed_max(n)) {
        return -1;
    }
    const uint8_t head[PKG_INDEX_ITEM_LEN] = {PKG_INDEX_ID, INDEX_ITEM_PAYLOAD, request, index};
    uint16_t crc = crc16(head, sizeof(head));
    crc = crc16(items, static_cast<size_t>(n), crc);

    int pos = 0;
    out[pos++] = FRAME_FLAG;
    for (uint8_t byte : head) {
        pos = put_stuffed(byte, out, pos);
    }
    for (int i = 0; i < n; ++i) {
        pos = put_stuffed(items[i], out, pos);
    }
    // High byte first, so a CRC run over the data followed by its own CRC yields 0, which is what
    // finish tests.
    pos = put_stuffed(static_cast<uint8_t>(crc >> 8), out, pos);
    pos = put_stuffed(static_cast<uint8_t>(crc & 0xFF), out, pos);
    out[pos++] = FRAME_FLAG;
    return pos;
}

bool Decoder::finish() {
    // Two flags in a row are the normal gap between frames, not a bad frame.
    if (len_ == 0) {
        return false;
    }
    // Index 0 is rejected because next_index never produces it.
    bool good = len_ >= MIN_PACKAGE && buf_[0] == PKG_INDEX_ID && buf_[1] == INDEX_ITEM_PAYLOAD &&
                buf_[3] != 0 && crc16(buf_, static_cast<size_t>(len_)) == 0;
    if (!good) {
        ++bad_;
        return false;
    }
    done_ = len_ - CRC_LEN;
    return true;
}

bool Decoder::push(uint8_t byte) {
    if (byte == FRAME_FLAG) {
        // A flag always resynchronises, even from Hunt or Escape; a flag right after the escape
        // byte counts the frame as bad.
        bool good = state_ == State::Frame && finish();
        if (state_ == State::Escape) {
            ++bad_;
        }
        state_ = State::Frame;
        len_ = 0;
        return good;
    }
    switch (state_) {
    case State::Hunt:
        return false;
    case State::Escape:
        // Only the two stuffed forms are valid; any other byte drops to Hunt until the next flag.
        if (byte != (FRAME_FLAG ^ FRAME_ESC_XOR) && byte != (FRAME_ESC ^ FRAME_ESC_XOR)) {
            ++bad_;
            state_ = State::Hunt;
            return false;
        }
        byte = static_cast<uint8_t>(byte ^ FRAME_ESC_XOR);
        state_ = State::Frame;
        break;
    case State::Frame:
        if (byte == FRAME_ESC) {
            state_ = State::Escape;
            return false;
        }
        break;
    }
    // An overlong frame is counted as bad and dropped whole.
    if (len_ == static_cast<int>(sizeof(buf_))) {
        ++bad_;
        state_ = State::Hunt;
        return false;
    }
    buf_[len_++] = byte;
    return false;
}

int next_item(const uint8_t **cursor, int *remaining, const uint8_t **payload, int *len) {
    if (*remaining <= 0) {
        *remaining = 0;
        return 0;
    }
    const uint8_t *item = *cursor;
    // With 5 bytes left, an item {3, 4, ...} claims 4 payload bytes where only 3 remain, so it
    // returns -1.
    if (*remaining < 2 || item[0] == 0 || item[1] > *remaining - 2) {
        *remaining = 0;
        return -1;
    }
    *payload = item + 2;
    *len = item[1];
    *cursor = item + 2 + item[1];
    *remaining -= 2 + item[1];
    return item[0];
}

} // namespace mcu_codec
