/*
 * Builds the bytes the simulated sensor sends. EncodePacket lays out one 22-byte measurement
 * packet and seals it with PacketChecksum. EncodeInfoBlock fills the 84-byte info block and its
 * 16-bit sum, and EncodeInfoFrame puts that block behind a start byte with escaping. RawStrength
 * turns a calibrated surface strength into the raw value a packet carries, using the header's
 * calibration table.
 */
#include "lds_wire.h"

#include <algorithm>
#include <cmath>

namespace sim_lds {

namespace {

void put16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}

} // namespace

// Reads the first 20 bytes as ten little-endian words and doubles the total before adding each
// one, so the total stays far below 2^32. The fold then adds the bits above bit 14 back into the
// low 15 bits: a total of 0x18001 gives 0x0001 + 3 = 4.
uint16_t PacketChecksum(const uint8_t *bytes) {
    uint32_t chk = 0;
    for (int i = 0; i < 20; i += 2) {
        chk = 2 * chk + (bytes[i] | bytes[i + 1] << 8);
    }
    return static_cast<uint16_t>(((chk & 0x7FFF) + (chk >> 15)) & 0x7FFF);
}

// Bytes 0-3 hold the start byte, the index and the speed. Reading k puts its distance at 4+4k and
// its strength at 6+4k, so the fourth reading ends at byte 19 and the checksum fills bytes 20-21.
Packet EncodePacket(uint8_t index, uint16_t speed, const Reading (&readings)[READINGS_PER_PACKET]) {
    Packet p{};
    p[0] = PACKET_START;
    p[1] = index;
    put16(&p[2], speed);
    for (int k = 0; k < READINGS_PER_PACKET; ++k) {
        put16(&p[4 + 4 * k], readings[k].distance_holder);
        put16(&p[6 + 4 * k], readings[k].strength);
    }
    put16(&p[20], PacketChecksum(p.data()));
    return p;
}

std::vector<uint8_t> EncodeInfoBlock(const InfoContent &content) {
    std::vector<uint8_t> block(INFO_SIZE, 0);
    put16(&block[0], content.packet_size);
    put16(&block[2], content.version);
    put16(&block[4], 18);
    for (size_t i = 0; i < 18 && i < content.uid.size(); ++i) {
        block[6 + i] = static_cast<uint8_t>(content.uid[i]);
    }
    put16(&block[24], content.angle_offset);
    // 26..37: signal processor type, left zero
    put16(&block[38], content.light_plane);
    put16(&block[40], content.ld_power);
    for (int i = 0; i < CALIBRATION_POINTS; ++i) {
        put16(&block[42 + 4 * i], CAL_DISTANCES[i]);
        put16(&block[44 + 4 * i], CAL_STRENGTHS[i]);
    }
    uint16_t sum = 0;
    for (int i = 0; i < 82; i += 2) {
        sum = static_cast<uint16_t>(sum + (block[i] | block[i + 1] << 8));
    }
    if (content.bad_sum) {
        // Flipping a bit of the high byte makes the sent sum differ from the true sum, whatever
        // the content.
        sum = static_cast<uint16_t>(sum ^ 0x0100);
    }
    put16(&block[82], sum);
    return block;
}

std::vector<uint8_t> EncodeInfoFrame(const InfoContent &content) {
    std::vector<uint8_t> frame = {INFO_START};
    for (uint8_t b : EncodeInfoBlock(content)) {
        if (b == INFO_START) {
            frame.push_back(INFO_ESCAPE);
            frame.push_back(ESCAPED_START);
        } else if (b == INFO_ESCAPE) {
            frame.push_back(INFO_ESCAPE);
            frame.push_back(ESCAPED_ESCAPE);
        } else {
            frame.push_back(b);
        }
    }
    return frame;
}

uint16_t RawStrength(double distance_mm, double calibrated) {
    double reference = CAL_STRENGTHS.front();
    if (distance_mm >= CAL_DISTANCES.back()) {
        reference = CAL_STRENGTHS.back();
    } else if (distance_mm > CAL_DISTANCES.front()) {
        int i = 1;
        while (distance_mm >= CAL_DISTANCES[i]) {
            ++i;
        }
        const double d0 = CAL_DISTANCES[i - 1];
        const double d1 = CAL_DISTANCES[i];
        const double s0 = CAL_STRENGTHS[i - 1];
        const double s1 = CAL_STRENGTHS[i];
        // At 150 mm the point lies between 100 and 200 mm, so the reference is 1100 + (800 - 1100)
        // * 50 / 100 = 950; with calibrated 1000 the result is 950 * 16 = 15200.
        reference = s0 + (s1 - s0) * (distance_mm - d0) / (d1 - d0);
    }
    const double raw = reference * 16.0 * calibrated / 1000.0;
    return static_cast<uint16_t>(std::clamp(std::lround(raw), 0L, 65535L));
}

} // namespace sim_lds
