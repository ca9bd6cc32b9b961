#pragma once
// One LDS turn as the dock detector reads it, and the read-only adapter in front of it. The
// dock test fills the turn from LDS packets; the detector only ever goes through the adapter.

#include <cstdint>

// One reading per whole degree.
constexpr unsigned LASER_SCAN_COUNT = 360;
// Reported maximum range; a reading the detector must not use is moved to 0.7 of it.
constexpr double LASER_MAX_RANGE = 3000.0;

// Flag bits 15 to 12 of an intensity word; bits 11 to 0 hold the calibrated strength. The
// speed-warning bit (0x1000) is named by the LDS link and only masked off here.
constexpr int LDS_FLAG_INVALID = 0x8000;
constexpr int LDS_FLAG_WARNING = 0x4000;
constexpr int LDS_FLAG_FILTER = 0x2000;
constexpr int LASER_FLAG_BITS = 0xF000;

struct laser_t {
    int intensity[LASER_SCAN_COUNT]; // flags | calibrated strength, never negative
    double angles[LASER_SCAN_COUNT]; // bearing in radians, [-pi, pi)
    double ranges[LASER_SCAN_COUNT]; // metres; 0.0 for an invalid reading
};

struct LaserProxy {
    laser_t *mDevice;
};

// An index outside the turn reads as an empty reading (0), so a caller's slip never reads
// past the record.
inline unsigned GetCount(const LaserProxy *) {
    return LASER_SCAN_COUNT;
}

inline double GetMaxRange(const LaserProxy *) {
    return LASER_MAX_RANGE;
}

inline double GetRange(const LaserProxy *proxy, unsigned i) {
    return i < LASER_SCAN_COUNT ? proxy->mDevice->ranges[i] : 0.0;
}

inline double GetBearing(const LaserProxy *proxy, unsigned i) {
    return i < LASER_SCAN_COUNT ? proxy->mDevice->angles[i] : 0.0;
}

inline int GetIntensity(const LaserProxy *proxy, unsigned i) {
    return i < LASER_SCAN_COUNT ? proxy->mDevice->intensity[i] : 0;
}
