// The LDS link's pure parts: packet checksum, info frame decoding and checking, the frame
// search over a descriptor, exact reads, the calibration interpolation.

#include "fac_bit/ap/lds_case.h"

#include "common_api/ApiPthread.h"
#include "common_mcu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Packet checksum ----

struct ChecksumCase {
    const char *name;
    Bytes first20; // bytes 0..19 of a packet
    int checksum;  // computed by hand from the wire rule
};

int checksum_of(Bytes bytes) {
    const int head = bytes[0] | bytes[1] << 8;
    return do_checksum(head, reinterpret_cast<char *>(bytes.data() + 2));
}

TEST(LdsPacket, ChecksumMatchesHandComputedPackets) {
    const ChecksumCase cases[] = {
        {"zero readings, last index",
         {0xFA, 0xF9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0x77E7},
        // 300 rpm; 1000 mm/500, 1500 mm with strength warning/20, invalid/0, 16383 mm/65535
        {"mixed readings",
         {0xFA, 0xA0, 0x00, 0x4B, 0xE8, 0x03, 0xF4, 0x01, 0xDC, 0x45,
          0x14, 0x00, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x3F, 0xFF, 0xFF},
         0x24F8},
    };
    for (const ChecksumCase &c : cases) {
        EXPECT_EQ(checksum_of(c.first20), c.checksum) << c.name;
    }
}

TEST(LdsPacket, EveryFlippedBitChangesTheChecksum) {
    LDS_Packet packet = {};
    packet.raw.start_flag = LDS_PACKET_START;
    packet.raw.index = 0xC7;
    packet.raw.speed = 300 << LDS_SPEED_SHIFT;
    for (int k = 0; k < LDS_READINGS_PER_PACKET; ++k) {
        packet.raw.data[k] = {static_cast<uint16_t>(700 + 13 * k),
                              static_cast<uint16_t>(1200 - 50 * k)};
    }
    const Bytes good(packet.bytes, packet.bytes + 20);
    const int reference = checksum_of(good);
    for (int bit = 0; bit < 20 * 8; ++bit) {
        Bytes flipped = good;
        flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_NE(checksum_of(flipped), reference) << "bit " << bit;
    }
}

// ---- Info frame ----

// The info block of a made-up LDS, laid out field by field as the sensor sends it. Its sum,
// 0x4A81, was computed by hand. Three of its fields hold the bytes that must be escaped.
Bytes InfoBlock() {
    Bytes b;
    auto put16 = [&b](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    put16(84);
    put16(0x1203);
    put16(18);
    for (char ch : std::string("LDS-TEST-UID-00042")) {
        b.push_back(static_cast<uint8_t>(ch));
    }
    put16(0x00AA);               // angle_offset
    b.insert(b.end(), 12, 0x00); // dsp_type
    put16(0xAAA9);               // light_plane
    put16(0x01A9);               // ld_power: an escape byte followed by 0x01 in the data
    const uint16_t distances[] = {50, 100, 200, 400, 700, 1000, 1500, 2500, 4000, 6000};
    const uint16_t strengths[] = {1500, 1100, 800, 550, 380, 280, 190, 110, 60, 35};
    for (int i = 0; i < 10; ++i) {
        put16(distances[i]);
        put16(strengths[i]);
    }
    put16(0x4A81);
    return b;
}

// A frame body as the receiver takes it: the escaped block, then whatever followed on the
// line, 168 bytes in all.
Bytes Body(const Bytes &block, uint8_t fill = 0x00) {
    Bytes body;
    for (uint8_t byte : block) {
        if (byte == 0xAA || byte == 0xA9) {
            body.push_back(0xA9);
            body.push_back(byte == 0xAA ? 0x01 : 0x02);
        } else {
            body.push_back(byte);
        }
    }
    body.resize(LDS_INFO_BODY_SIZE, fill);
    return body;
}

struct DecodeCase {
    const char *name;
    Bytes head;       // the body's first bytes; the rest is filled with 0x00
    Bytes expect;     // first decoded bytes
    int decoded_size; // of all 168
};

TEST(LdsInfo, DecodeUnescapesTheBody) {
    const DecodeCase cases[] = {
        {"escaped start", {0xA9, 0x01, 0x55}, {0xAA, 0x55, 0x00}, 167},
        {"escape then zero", {0xA9, 0x00, 0x55}, {0xA9, 0x55, 0x00}, 167},
        {"escape then other", {0xA9, 0x02, 0xA9, 0xA9}, {0xA9, 0xA9, 0x00}, 166},
        {"no escapes", {0x10, 0x20}, {0x10, 0x20, 0x00}, 168},
    };
    for (const DecodeCase &c : cases) {
        Bytes src = c.head;
        src.resize(LDS_INFO_BODY_SIZE, 0x00);
        Bytes dest(LDS_INFO_BODY_SIZE, 0xEE);
        int size = -1;
        DecodeLDSInfoPacket(src.data(), dest.data(), &size);
        EXPECT_EQ(size, c.decoded_size) << c.name;
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.expect.size()), c.expect) << c.name;
    }
}

TEST(LdsInfo, DecodeDropsAnEscapeCutOffAtTheEnd) {
    Bytes src(LDS_INFO_BODY_SIZE, 0x33);
    src.back() = 0xA9;
    Bytes dest(LDS_INFO_BODY_SIZE, 0xEE);
    int size = -1;
    DecodeLDSInfoPacket(src.data(), dest.data(), &size);
    EXPECT_EQ(size, LDS_INFO_BODY_SIZE - 1);
    EXPECT_EQ(dest[size - 1], 0x33);
    EXPECT_EQ(dest[size], 0xEE);
}

TEST(LdsInfo, GoodFrameFillsTheBlock) {
    Bytes body = Body(InfoBlock(), 0x5A);
    LDS_INFO_u info = {};
    ASSERT_EQ(CheckLDSInfo(body.data(), &info), 0);
    const LDS_ATTRIBUTES_st &a = info.lds_attributes;
    EXPECT_EQ(a.software_version, 0x1203);
    EXPECT_EQ(a.angle_offset, 0x00AA);
    EXPECT_EQ(a.light_plane, 0xAAA9);
    EXPECT_EQ(a.ld_power, 0x01A9);
    EXPECT_EQ(a.calibration_data[0], 50);
    EXPECT_EQ(a.calibration_data[19], 35);
    EXPECT_EQ(a.check_sum, 0x4A81);
    EXPECT_EQ(CheckCRC(&info), 0);
    char uid[LDS_UID_TEXT_SIZE];
    lds_uid_text(&info, uid);
    EXPECT_STREQ(uid, "LDS-TEST-UID-00042");
}

TEST(LdsInfo, VersionShowsMajorAndMinor) {
    EXPECT_EQ(lds_version_major(0x1203), 1);
    EXPECT_EQ(lds_version_minor(0x1203), 515);
    EXPECT_EQ(lds_version_major(0xF000), 15);
    EXPECT_EQ(lds_version_minor(0xF000), 0);
}

TEST(LdsInfo, WrongSumFailsButTheBlockIsKept) {
    Bytes block = InfoBlock();
    block[2] ^= 0x01; // version 0x1202, sum left as it was
    Bytes body = Body(block);
    LDS_INFO_u info = {};
    EXPECT_EQ(CheckLDSInfo(body.data(), &info), -1);
    EXPECT_EQ(info.lds_attributes.software_version, 0x1202);
    EXPECT_EQ(info.lds_attributes.check_sum, 0x4A81);
}

TEST(LdsInfo, SumWrapsAtSixteenBits) {
    LDS_INFO_u info = {};
    for (int i = 0; i < 41; ++i) {
        info.data_hex[i] = 0xFFFF;
    }
    info.lds_attributes.check_sum = static_cast<uint16_t>(41 * 0xFFFF);
    EXPECT_EQ(CheckCRC(&info), 0);
    info.lds_attributes.check_sum = static_cast<uint16_t>(info.lds_attributes.check_sum + 1);
    EXPECT_EQ(CheckCRC(&info), -1);
}

TEST(LdsInfo, ShortestPossibleDecodingStillHoldsABlock) {
    // Every one of the 168 body bytes in an escape pair: the fewest decoded bytes there can be.
    Bytes body;
    for (int i = 0; i < LDS_INFO_BODY_SIZE / 2; ++i) {
        body.push_back(0xA9);
        body.push_back(0x01);
    }
    Bytes dest(LDS_INFO_BODY_SIZE);
    int size = 0;
    DecodeLDSInfoPacket(body.data(), dest.data(), &size);
    EXPECT_EQ(size, LDS_INFO_SIZE);
    LDS_INFO_u info = {};
    EXPECT_EQ(CheckLDSInfo(body.data(), &info), -1); // the size passes, the sum does not
    EXPECT_EQ(info.data_octal[0], 0xAA);
    EXPECT_EQ(info.data_octal[LDS_INFO_SIZE - 1], 0xAA);
}

// ---- Reading from the line ----

class LdsLine : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        rx_ = fds[0];
        tx_ = fds[1];
        g_uLdsInfo = {};
    }
    void TearDown() override {
        StopWriter();
        CloseWriteEnd();
        close(rx_);
        g_exit_process.store(0);
    }
    void Send(const Bytes &bytes) {
        ASSERT_EQ(write(tx_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseWriteEnd() {
        if (tx_ >= 0) {
            close(tx_);
            tx_ = -1;
        }
    }
    // Keeps the line busy with chunk, every 20 ms, until the test ends.
    void StartWriter(const Bytes &chunk) {
        writer_ = std::thread([this, chunk] {
            while (!stop_.load()) {
                if (write(tx_, chunk.data(), chunk.size()) < 0) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void StopWriter() {
        stop_.store(true);
        if (writer_.joinable()) {
            writer_.join();
        }
    }

    int rx_ = -1;
    int tx_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

TEST_F(LdsLine, ReadCollectsExactlyTheLengthAcrossPieces) {
    std::thread sender([this] {
        Send({1, 2, 3});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Send({4, 5, 6, 7});
    });
    uint8_t buf[6] = {};
    EXPECT_EQ(read_lds_data(rx_, buf, sizeof(buf)), 0);
    sender.join();
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    uint8_t rest = 0;
    EXPECT_EQ(read_lds_data(rx_, &rest, 1), 0);
    EXPECT_EQ(rest, 7);
}

TEST_F(LdsLine, ReadFailsWhenTheLineCloses) {
    Send({1});
    CloseWriteEnd();
    uint8_t buf[2];
    EXPECT_EQ(read_lds_data(rx_, buf, sizeof(buf)), ERR_READ);
}

TEST_F(LdsLine, ReadTimesOutOnASilentLine) {
    uint8_t buf[1];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_lds_data(rx_, buf, sizeof(buf)), ERR_TIME_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

TEST_F(LdsLine, ReadGivesUpAtOnceWhenTheRunEnds) {
    g_exit_process.store(1);
    uint8_t buf[1];
    EXPECT_EQ(read_lds_data(rx_, buf, sizeof(buf)), 0); // would wait 2 s on the silent line
}

TEST_F(LdsLine, TheLaterOfTwoStartBytesBeginsTheFrame) {
    // A start byte at 10 followed by noise, then a whole frame starting at 40.
    Bytes chunk(LDS_INFO_READ_SIZE, 0x00);
    chunk[10] = 0xAA;
    for (int i = 11; i < 40; ++i) {
        chunk[i] = static_cast<uint8_t>(0x30 + i);
    }
    chunk[40] = 0xAA;
    const Bytes body = Body(InfoBlock());
    std::copy(body.begin(), body.end(), chunk.begin() + 41);
    Send(chunk);
    CALI_TABLE_st table = {};
    ASSERT_EQ(get_lds_table(rx_, &table), 0);
    EXPECT_EQ(g_uLdsInfo.lds_attributes.software_version, 0x1203);
    const uint16_t distances[] = {50, 100, 200, 400, 700, 1000, 1500, 2500, 4000, 6000};
    const uint16_t strengths[] = {1500, 1100, 800, 550, 380, 280, 190, 110, 60, 35};
    for (int i = 0; i < LDS_CALI_POINTS; ++i) {
        EXPECT_EQ(table.distances[i], distances[i]) << i;
        EXPECT_EQ(table.strengths[i], strengths[i]) << i;
    }
}

TEST_F(LdsLine, FrameSearchGoesOnPastChunksWithoutAStart) {
    Bytes noise(LDS_INFO_READ_SIZE, 0x11);
    Bytes chunk(LDS_INFO_READ_SIZE, 0x00);
    chunk[83] = 0xAA; // the last place where a start is looked for
    const Bytes body = Body(InfoBlock());
    std::copy(body.begin(), body.end(), chunk.begin() + 84);
    Send(noise);
    Send(chunk);
    CALI_TABLE_st table = {};
    EXPECT_EQ(get_lds_table(rx_, &table), 0);
    EXPECT_EQ(table.distances[9], 6000);
}

TEST_F(LdsLine, FrameSearchReportsAReadErrorAsSuch) {
    Send(Bytes(100, 0x11));
    CloseWriteEnd();
    CALI_TABLE_st table = {};
    EXPECT_EQ(get_lds_table(rx_, &table), ERR_READ);
}

TEST_F(LdsLine, FrameSearchTimesOutOnFramesWithAWrongSum) {
    Bytes block = InfoBlock();
    block[82] ^= 0xFF;
    Bytes chunk(LDS_INFO_READ_SIZE, 0x00);
    chunk[0] = 0xAA;
    const Bytes body = Body(block);
    std::copy(body.begin(), body.end(), chunk.begin() + 1);
    StartWriter(chunk);
    CALI_TABLE_st table = {};
    table.distances[0] = 4321;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_lds_table(rx_, &table), ERR_TIME_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    EXPECT_EQ(table.distances[0], 4321);                           // table untouched
    EXPECT_EQ(g_uLdsInfo.lds_attributes.software_version, 0x1203); // block kept
}

// ---- Calibration ----

TEST(LdsCalibration, InterpolatesBetweenNeighbouringEntries) {
    const CALI_TABLE_st table = {{100, 200, 400, 700, 1000, 1500, 2000, 3000, 4500, 6000},
                                 {900, 700, 500, 350, 250, 170, 120, 70, 40, 25}};
    struct Case {
        uint16_t distance;
        double expect; // -1: left unchanged
    };
    const Case cases[] = {
        {99, -1.0},    // before the first entry
        {100, 900.0},  // at entry 0: between entries 0 and 1
        {150, 800.0},  // falling strengths
        {700, 350.0},  // at entry 3: between entries 3 and 4
        {850, 300.0},  // half way to entry 4
        {997, 251.0},  // just before entry 4
        {5999, 25.01}, // just before the last entry
        {6000, -1.0},  // at the last entry
        {65535, -1.0}, // far beyond it
    };
    for (const Case &c : cases) {
        double strength = -1.0;
        GetCaliStrengthByDistance(&table, c.distance, &strength);
        EXPECT_NEAR(strength, c.expect, 1e-9) << c.distance;
    }
}

TEST(LdsCalibration, RisingStrengthsInterpolateToo) {
    const CALI_TABLE_st table = {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
                                 {0, 10, 20, 30, 40, 50, 60, 70, 80, 1000}};
    double strength = 0.0;
    GetCaliStrengthByDistance(&table, 95, &strength);
    EXPECT_DOUBLE_EQ(strength, 540.0);
}

} // namespace
