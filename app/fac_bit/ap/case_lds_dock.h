#pragma once
// The LDS dock test: a worker that spins the sensor, takes its packets into the one-turn scan
// record and, after each completed turn, asks the dock detector for a score; and the supervisor
// of "AT#LDS_DOCK%", which runs that worker test after test until the run ends, with one sound
// per outcome.

#include "fac_bit/ap/libplayerc++/LaserProxy.h"
#include "fac_bit/ap/lds_case.h"

#include <atomic>
#include <cstdint>

// ---- The robot's cover ----

// Degrees hidden by the robot's own cover, inclusive ranges; their readings keep their range
// and carry LDS_FLAG_COVER_FILTER.
struct LdsCoverRange_st {
    int first;
    int last;
};
constexpr LdsCoverRange_st LDS_COVER_RANGES[] = {
    {0, 12}, {51, 74}, {109, 121}, {162, 185}, {235, 247}, {289, 309},
};

extern uint16_t m_filter_mask[LASER_SCAN_COUNT];
// Fills m_filter_mask from LDS_COVER_RANGES.
void lds_build_cover_mask(void);

// ---- Conversion of a packet ----

constexpr int LDS_DOCK_STD_SPEED = 30000; // 300 rpm
constexpr int LDS_DOCK_KP = 1;
constexpr int LDS_DOCK_KI = 0;
constexpr int LDS_DOCK_KD = 0;
constexpr int LDS_DOCK_START = 9000; // start argument of the dock test
// A started test without one good packet for this long fails: a sensor whose motor does not
// turn still sends its info frames, so the line never falls silent.
constexpr uint64_t LDS_DOCK_WATCHDOG_MS = 3000;

// Outside (LDS_SPEED_BAND_LOW, LDS_SPEED_BAND_HIGH) a reading carries LDS_FLAG_SPEED_WARNING;
// above LDS_SPEED_LIMIT it is invalid.
constexpr int LDS_SPEED_BAND_LOW = 270;
constexpr int LDS_SPEED_BAND_HIGH = 330;
constexpr int LDS_SPEED_LIMIT = 330;
// The motor driver takes the measured speed in rpm x 100.
constexpr int LDS_SPEED_FEEDBACK_SCALE = 100;

// The packet that closes a turn.
constexpr uint8_t LDS_TURN_COMPLETE_INDEX = 0xE9;
// Turn counter after a start: the first two completed turns (a motor still settling) are not
// evaluated, the third is.
constexpr int LDS_TURN_COUNTER_START = -3;

// Time between two samples of the head, in microseconds.
constexpr double LDS_SAMPLE_TIME_US = 512.0;
// The laser sits beside the turning axis: offsets of its origin in metres, and the range under
// which the parallax is not corrected.
constexpr double LDS_X_FIX = 0.0024373868681029495;
constexpr double LDS_Y_FIX = 0.01985092303282644;
constexpr double LDS_PARALLAX_MIN_RANGE = 0.02;

// Calibrated strength: raw / (reference x LDS_STRENGTH_REF_SCALE) x LDS_STRENGTH_RATIO_SCALE,
// clamped to [0, LDS_STRENGTH_MAX].
constexpr double LDS_STRENGTH_REF_SCALE = 16.0;
constexpr double LDS_STRENGTH_RATIO_SCALE = 1000.0;
constexpr double LDS_STRENGTH_MAX = 4000.0;

// A turn scoring above this shows the dock.
constexpr double LDS_DOCK_FOUND_SCORE = 0.7;

// The dock test's motor set-up on the motor device fd: speed, gains, start. A refused request
// is only logged.
void lds_start_dock_motor(int fd);
// Tells the motor driver the measured speed; nothing when fd < 0.
void lds_send_speed_feedback(int fd, int rpm);

// Motor speed of a packet in whole rpm.
int lds_packet_rpm(const LDS_Packet *packet);
// True when rpm lies outside the band the detector trusts.
bool lds_speed_out_of_band(int rpm);
// Writes the four readings of packet, taken at rpm, into laser at degrees 4 x (index - 0xA0)
// to that + 3. The index must be in range.
void lds_convert_packet(const LDS_Packet *packet, int rpm, laser_t *laser);
// Counts the turn closed by a packet of this index; true when that turn is to be evaluated.
bool lds_turn_due(uint8_t index, int *turn_counter);

// Bearing of reading angle (degree index) in radians, corrected for the head's turn during the
// sampling and, beyond LDS_PARALLAX_MIN_RANGE, for the laser's offset from the axis. range in
// metres, speed in rpm, time in microseconds.
double FixedAngle(int32_t angle, double range, double speed, double time);
// angle brought into [-pi, pi).
double RegularAngle(double angle);

// One packet off the line: 1 when good, 0 when dropped (not a start byte, index out of range,
// bad checksum), or read_lds_data's error.
int lds_read_packet(int fd, LDS_Packet *packet);

// ---- Scores ----

// Lowest and highest score seen in this process; 0.0 until the first evaluation.
extern std::atomic<double> score_min;
extern std::atomic<double> score_max;
// Takes a score into score_min / score_max.
void lds_note_score(double s);
// Whether a turn's score finds the dock: strictly above LDS_DOCK_FOUND_SCORE.
bool lds_score_finds_dock(double s);
// "min,%f,max,%f;\n" with both into info_buf (zero-filled, at most max_size bytes copied);
// ERR_PARA without a buffer, else 0.
int bit_test_lds_dock_result_info(char *info_buf, int max_size);

// ---- The case ----

// Worker body of the case record ap_bit_case_lds; runs until the run ends.
void bit_test_lds_dock_func(void);
// "AT#LDS_DOCK%": repeats the dock test until the run ends, then reports whether the dock was
// recognised. The thread-creation error, or -1.
int Do_BitAPCase_Lds(const char *case_str);
