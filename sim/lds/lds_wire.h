#pragma once
// What the simulated laser distance sensor puts on its serial line: 22-byte measurement
// packets and the escaped info frame. Written from the sensor's side, apart from the tool's
// decoder, so that the two cannot agree on a wrong layout.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim_lds {

constexpr int PACKET_SIZE = 22;
constexpr uint8_t PACKET_START = 0xFA;
constexpr uint8_t FIRST_INDEX = 0xA0;
constexpr int PACKETS_PER_TURN = 90;
constexpr int READINGS_PER_PACKET = 4;
constexpr uint16_t DISTANCE_MASK = 0x3FFF;
constexpr uint16_t INVALID_FLAG = 0x8000;
constexpr uint16_t STRENGTH_WARNING = 0x4000;

struct Reading {
    uint16_t distance_holder; // mm in bits 0-13, flags above
    uint16_t strength;
};

using Packet = std::array<uint8_t, PACKET_SIZE>;

// The packet for index (0xA0 + turn position) with its 15-bit checksum; speed in 1/64 rpm.
Packet EncodePacket(uint8_t index, uint16_t speed, const Reading (&readings)[READINGS_PER_PACKET]);
// The checksum over the first 20 bytes of a packet.
uint16_t PacketChecksum(const uint8_t *bytes);

constexpr int INFO_SIZE = 84;
constexpr int CALIBRATION_POINTS = 10;
constexpr uint8_t INFO_START = 0xAA;
constexpr uint8_t INFO_ESCAPE = 0xA9;
constexpr uint8_t ESCAPED_START = 0x01;
constexpr uint8_t ESCAPED_ESCAPE = 0x02;

// The calibration of the simulated sensor: reference strength (raw units / 16) of a surface of
// calibrated strength 1000 at each distance; distances rise.
constexpr std::array<uint16_t, CALIBRATION_POINTS> CAL_DISTANCES = {50,   100,  200,  400,  700,
                                                                    1000, 1500, 2500, 4000, 6000};
constexpr std::array<uint16_t, CALIBRATION_POINTS> CAL_STRENGTHS = {1500, 1100, 800, 550, 380,
                                                                    280,  190,  110, 60,  35};

struct InfoContent {
    uint16_t packet_size = INFO_SIZE;
    uint16_t version = 0x1203;
    std::string uid = "KVL-S1-00000001234"; // 18 characters
    // Fields nothing reads; their values put both escaped bytes into every frame.
    uint16_t angle_offset = 0x00AA;
    uint16_t light_plane = 0;
    uint16_t ld_power = 0x00A9;
    bool bad_sum = false; // send a sum that does not match
};

// The 84-byte block, little-endian, with its wrapping 16-bit sum.
std::vector<uint8_t> EncodeInfoBlock(const InfoContent &content);
// Start byte and the escaped block.
std::vector<uint8_t> EncodeInfoFrame(const InfoContent &content);

// Raw strength the sensor reports for a surface of calibrated strength `calibrated` (0..4000)
// at `distance_mm`: the reference of the calibration table, linear between its points and
// held at its ends, times 16 and calibrated / 1000.
uint16_t RawStrength(double distance_mm, double calibrated);

} // namespace sim_lds
