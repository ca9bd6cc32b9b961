// The dock test's own arithmetic: the packet framing, the conversion of readings into the scan
// record (cover mask, speed band, range, calibrated strength, bearing correction), the warm-up
// turns and the process-wide score window.

#include "fac_bit/ap/case_lds_dock.h"

#include "common_api/ApiPthread.h"
#include "common_mcu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <unistd.h>

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// A packet as the sensor sends it, checksum included.
LDS_Packet MakePacket(uint8_t index, int rpm, std::vector<LDS_Reading_st> readings) {
    LDS_Packet packet = {};
    packet.raw.start_flag = LDS_PACKET_START;
    packet.raw.index = index;
    packet.raw.speed = static_cast<uint16_t>(rpm << LDS_SPEED_SHIFT);
    for (size_t k = 0; k < readings.size() && k < LDS_READINGS_PER_PACKET; ++k) {
        packet.raw.data[k] = readings[k];
    }
    const int head = packet.bytes[0] | packet.bytes[1] << 8;
    packet.raw.check_sum =
        static_cast<uint16_t>(do_checksum(head, reinterpret_cast<char *>(&packet.bytes[2])));
    return packet;
}

// Reference strength 100 from 100 mm to 200 mm, 50 at 2000 mm; nothing outside 100..3000 mm.
class LdsConversion : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = st_cali_table;
        const uint16_t d[LDS_CALI_POINTS] = {100, 200, 300, 400, 500, 1000, 2000, 2500, 2900, 3000};
        const uint16_t s[LDS_CALI_POINTS] = {100, 100, 100, 100, 100, 75, 50, 40, 30, 20};
        std::memcpy(st_cali_table.distances, d, sizeof(d));
        std::memcpy(st_cali_table.strengths, s, sizeof(s));
        lds_build_cover_mask();
        laser_ = {};
    }
    void TearDown() override { st_cali_table = saved_; }

    // Converts one packet whose first reading is r, at degree index 4 x (index - 0xA0).
    void Convert(uint8_t index, int rpm, LDS_Reading_st r) {
        const LDS_Packet packet = MakePacket(index, rpm, {r, r, r, r});
        lds_convert_packet(&packet, lds_packet_rpm(&packet), &laser_);
    }

    CALI_TABLE_st saved_{};
    laser_t laser_{};
};

TEST_F(LdsConversion, CoverMaskMarksTheHiddenDegreesAndKeepsTheirRange) {
    // Both ends of every hidden range, and their neighbours outside.
    const std::pair<int, bool> degrees[] = {
        {0, true},    {12, true},   {13, false},  {50, false},  {51, true},   {74, true},
        {75, false},  {108, false}, {109, true},  {121, true},  {122, false}, {161, false},
        {162, true},  {185, true},  {186, false}, {234, false}, {235, true},  {247, true},
        {248, false}, {288, false}, {289, true},  {309, true},  {310, false}, {359, false},
    };
    for (const auto &[degree, hidden] : degrees) {
        EXPECT_EQ(m_filter_mask[degree], hidden ? LDS_FLAG_COVER_FILTER : 0) << degree;
    }
    // Degree 5 lies under the cover (packet 0xA1 holds degrees 4..7).
    Convert(0xA1, 300, {1000, 1500});
    EXPECT_DOUBLE_EQ(laser_.ranges[5], 1.0);
    EXPECT_EQ(laser_.intensity[5] & 0xF000, LDS_FLAG_COVER_FILTER);
    // 1500 / (75 x 16) x 1000 = 1250
    EXPECT_EQ(laser_.intensity[5] & 0x0FFF, 1250);
    EXPECT_EQ(laser_.intensity[20], 0); // packet 0xA5 untouched
}

TEST_F(LdsConversion, SpeedBand) {
    struct Case {
        int rpm;
        int flags; // of a clean reading at degree 16
        double range;
    };
    const Case cases[] = {
        {270, LDS_FLAG_SPEED_WARNING, 1.0},
        {271, 0, 1.0},
        {300, 0, 1.0},
        {329, 0, 1.0},
        {330, LDS_FLAG_SPEED_WARNING, 1.0},
        {331, LDS_FLAG_SPEED_WARNING | LDS_FLAG_DATA_INVALID, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rpm);
        Convert(0xA4, c.rpm, {1000, 750});
        for (int i = 16; i < 20; ++i) {
            EXPECT_EQ(laser_.intensity[i] & 0xF000, c.flags) << i;
            EXPECT_DOUBLE_EQ(laser_.ranges[i], c.range) << i;
        }
    }
}

TEST_F(LdsConversion, RangeAndCalibratedStrength) {
    struct Case {
        const char *name;
        LDS_Reading_st reading;
        double range;
        int intensity;
    };
    const Case cases[] = {
        // 750 / (75 x 16) x 1000 = 625
        {"plain", {1000, 750}, 1.0, 625},
        {"strength warning kept", {static_cast<uint16_t>(0x4000 | 1000), 750}, 1.0, 0x4000 | 625},
        {"brighter than the scale", {1000, 60000}, 1.0, 4000},
        {"no echo strength", {1000, 0}, 1.0, 0},
        // Outside the table the reference stays 0: any echo counts as the strongest.
        {"longest distance", {0x3FFF, 5}, 16.383, 4000},
        {"too close for the table", {50, 0}, 0.05, 0},
        // Marked invalid by the sensor: range 0, calibrated as if at 0 mm.
        {"invalid", {static_cast<uint16_t>(0x8000 | 1000), 300}, 0.0, 0x8000 | 4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Convert(0xB9, 300, c.reading); // degrees 100..103, not covered
        EXPECT_DOUBLE_EQ(laser_.ranges[100], c.range);
        EXPECT_EQ(laser_.intensity[100], c.intensity);
    }
}

TEST(LdsBearing, FixedAngleCorrectsSamplingLagAndParallax) {
    const double parallax_1m = std::atan2(LDS_Y_FIX, 1.0 - LDS_X_FIX);
    struct Case {
        int degree;
        double range;
        double rpm;
        double expected; // radians
    };
    const Case cases[] = {
        // 300 rpm: the head turns 0.9216 of a degree per sample, so each lag step is 0.0784.
        {0, 0.0, 300, 359.5296 * kDegree},
        {100, 1.0, 300, 99.216 * kDegree + parallax_1m},
        {30, 0.0, 300, 30 * kDegree},
        {31, 0.0, 300, (31 - 0.0784) * kDegree},
        {354, 0.0, 300, (354 - 0.0784 * 0) * kDegree},
        {29, 0.0, 300, (29 - 0.0784 * 17) * kDegree},
        // No parallax at or below 2 cm.
        {100, 0.02, 300, 99.216 * kDegree},
        // Standing: a whole degree per lag step.
        {0, 0.0, 0, 354 * kDegree},
        {50, 0.0, 0, 42 * kDegree},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(FixedAngle(c.degree, c.range, c.rpm, LDS_SAMPLE_TIME_US), c.expected, 1e-9)
            << c.degree << " at " << c.rpm;
    }
    EXPECT_NEAR((99.216 * kDegree + parallax_1m) / kDegree, 100.356, 0.001);
}

TEST(LdsBearing, RegularAngleBringsIntoHalfOpenRange) {
    const double pi = std::numbers::pi;
    const std::pair<double, double> cases[] = {
        {0.0, 0.0},
        {1.0, 1.0},
        {pi, -pi},
        {-pi, -pi},
        {4.0, 4.0 - 2 * pi},
        {-4.0, -4.0 + 2 * pi},
        {10.0, 10.0 - 4 * pi},
        {-10.0, -10.0 + 4 * pi},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_NEAR(RegularAngle(in), out, 1e-12) << in;
    }
    // Bearing of the stored reading: degree 0 looks straight back, degree 180 ahead.
    LDS_Packet packet = MakePacket(0xA0, 300, {{0, 0}});
    laser_t laser = {};
    lds_convert_packet(&packet, 300, &laser);
    EXPECT_NEAR(laser.angles[0], (180 - 359.5296) * kDegree, 1e-9);
}

TEST(LdsTurns, TheThirdCompletedTurnAfterAStartIsTheFirstEvaluated) {
    int counter = LDS_TURN_COUNTER_START;
    std::vector<bool> due;
    for (int turn = 0; turn < 5; ++turn) {
        for (int index = LDS_INDEX_MIN; index <= LDS_INDEX_MAX; ++index) {
            if (lds_turn_due(static_cast<uint8_t>(index), &counter)) {
                EXPECT_EQ(index, LDS_TURN_COMPLETE_INDEX);
                due.push_back(true);
            } else if (index == LDS_TURN_COMPLETE_INDEX) {
                due.push_back(false);
            }
        }
    }
    EXPECT_EQ(due, (std::vector<bool>{false, false, true, true, true}));
}

TEST(LdsScores, OnlyAScoreAboveTheThresholdFindsTheDock) {
    EXPECT_FALSE(lds_score_finds_dock(std::nextafter(LDS_DOCK_FOUND_SCORE, 0.0)));
    EXPECT_FALSE(lds_score_finds_dock(LDS_DOCK_FOUND_SCORE));
    EXPECT_TRUE(lds_score_finds_dock(std::nextafter(LDS_DOCK_FOUND_SCORE, 1.0)));
}

TEST(LdsScores, WindowKeepsLowestAndHighest) {
    struct Case {
        std::vector<double> scores;
        double min;
        double max;
    };
    const Case cases[] = {
        {{0.8, 0.75, 0.9}, 0.75, 0.9},
        // A first 0.0 looks like nothing seen yet: the next score sets both.
        {{0.0}, 0.0, 0.0},
        {{0.0, 0.5}, 0.5, 0.5},
        {{0.72, 0.0, 0.8}, 0.0, 0.8},
    };
    for (const Case &c : cases) {
        score_min.store(0.0);
        score_max.store(0.0);
        for (double s : c.scores) {
            lds_note_score(s);
        }
        EXPECT_DOUBLE_EQ(score_min.load(), c.min);
        EXPECT_DOUBLE_EQ(score_max.load(), c.max);
    }

    score_min.store(0.75);
    score_max.store(0.9);
    EXPECT_EQ(bit_test_lds_dock_result_info(nullptr, 10), ERR_PARA);
    char info[64];
    std::memset(info, 'x', sizeof(info));
    ASSERT_EQ(bit_test_lds_dock_result_info(info, sizeof(info)), 0);
    EXPECT_STREQ(info, "min,0.750000,max,0.900000;\n");
    std::memset(info, 'x', sizeof(info));
    ASSERT_EQ(bit_test_lds_dock_result_info(info, 8), 0);
    EXPECT_EQ(std::string(info, 8), "min,0.75");
    EXPECT_EQ(info[8], 'x'); // nothing written past max_size
    score_min.store(0.0);
    score_max.store(0.0);
}

// ---- Framing over a descriptor ----

class LdsFraming : public ::testing::Test {
  protected:
    void SetUp() override {
        g_exit_process.store(0);
        ASSERT_EQ(pipe(fds_), 0);
    }
    void TearDown() override {
        close(fds_[0]);
        if (fds_[1] >= 0) {
            close(fds_[1]);
        }
    }
    void Send(const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void Send(const LDS_Packet &p) {
        Send(std::vector<uint8_t>(p.bytes, p.bytes + LDS_PACKET_SIZE));
    }

    int fds_[2] = {-1, -1};
};

TEST_F(LdsFraming, DropsWhatIsNotAGoodPacketAndResynchronises) {
    const LDS_Packet good = MakePacket(0xC0, 300, {{1234, 800}});
    LDS_Packet bad_sum = good;
    bad_sum.raw.data[0].signal_strength ^= 1;
    LDS_Packet bad_index = MakePacket(0xC0, 300, {{1234, 800}});
    bad_index.raw.index = 0x10;
    // Only the real start bytes may start a packet here.
    for (const LDS_Packet *p : {&good, static_cast<const LDS_Packet *>(&bad_sum),
                                static_cast<const LDS_Packet *>(&bad_index)}) {
        ASSERT_EQ(std::count(p->bytes + 1, p->bytes + LDS_PACKET_SIZE, LDS_PACKET_START), 0);
    }

    Send(std::vector<uint8_t>{0x00, 0x55});
    Send(bad_sum);
    Send(bad_index);
    Send(good);
    close(fds_[1]);
    fds_[1] = -1;

    std::vector<int> outcomes;
    LDS_Packet packet = {};
    int rc;
    while ((rc = lds_read_packet(fds_[0], &packet)) >= 0) {
        outcomes.push_back(rc);
        if (rc == 1) {
            EXPECT_EQ(std::memcmp(packet.bytes, good.bytes, LDS_PACKET_SIZE), 0);
        }
    }
    EXPECT_EQ(rc, ERR_READ);
    // Dropped: each stray byte, the packet with the bad sum whole, the bad index after its
    // start byte and then each byte of that packet's body; then the good packet comes through.
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back(), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 1), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 0), 2 + 1 + 1 + (LDS_PACKET_SIZE - 2));
}

} // namespace
