#pragma once
// A small 2-D room as the laser distance sensor sees it: flat surfaces, each returning one
// calibrated strength (0 to 4000), around the sensor at the origin. It yields whole turns as
// the dock test stores them, so the detector's tests, its benchmark and the simulated sensor
// share one geometry. Frame: millimetres, x along bearing 0, y along bearing +90 degrees.

#include <cstdint>
#include <vector>

namespace lds_room {

constexpr int TURN_READINGS = 360;
// Intensity word of a reading that met no surface, as the sensor link marks it.
constexpr int NO_ECHO_FLAG = 0x8000;
constexpr int MAX_STRENGTH = 4000;

struct Surface {
    double x0, y0, x1, y1;
    int strength;
};

struct Room {
    std::vector<Surface> surfaces;
};

// Painted walls and furniture: well inside the normal class at any distance.
constexpr int WALL_STRENGTH = 600;

// The charging dock's face. Its pieces follow one another in the order a turn meets them
// (rising bearing): strip, gap, strip, dark stretch; the dark surfaces lie `setback` behind the
// strips' plane and the body reaches `body_depth` behind it.
struct DockFace {
    double strip1 = 60.0;
    double gap = 35.0;
    double strip2 = 60.0;
    double dark = 50.0;
    double setback = 15.0;
    double body_depth = 100.0;
    int strip_strength = 3000;
    int dark_strength = 5;
    int body_strength = 400;
};

// Four walls of a rectangular room, `ahead` mm along +x, `behind` along -x, `left` along +y,
// `right` along -y.
void AddWalls(Room &room, double ahead, double behind, double left, double right,
              int strength = WALL_STRENGTH);

// The dock with the centre of its face `distance` mm away at `bearing`, turned by `yaw`
// radians about that centre (0: facing the sensor squarely).
void AddDock(Room &room, double distance, double bearing, const DockFace &face = {},
             double yaw = 0.0);

// A flat patch `width` mm wide facing the sensor, its centre `distance` mm away at `bearing`
// (a strip of reflective tape, a dark panel ...).
void AddPatch(Room &room, double distance, double bearing, double width, int strength);

struct Reading {
    double bearing;  // radians
    double range_mm; // 0 when nothing was hit
    int strength;
    bool hit;
};

// The nearest surface along the ray from the sensor at `bearing`.
Reading CastRay(const Room &room, double bearing);

// Bearing at which the dock test stores degree index i: pi - i degrees, in [-pi, pi).
double IndexBearing(int index);

// Gaussian range noise, reproducible from its seed on every platform.
struct Noise {
    double sigma_mm = 0.0;
    uint32_t seed = 1;
};

// One turn: reading i taken at IndexBearing(i).
std::vector<Reading> Turn(const Room &room, const Noise &noise = {});

// Turns that send the dock search to its limits, in the order the detector meets them: the
// reading at degree index 359 first. Strengths are those of the dock's strips and dark face.
// Something reflective held 20 mm in front of the sensor over half the turn, a dark rest: every
// point lies within 40 mm of every other, so no dark stretch meets an edge.
std::vector<Reading> CoveredSensorTurn();
// A ring `range_mm` away of reflective stripes `stripe` readings wide with `dark` dark readings
// between them: every stripe is a first strip, the next its second.
std::vector<Reading> StripedRingTurn(double range_mm, int stripe, int dark);
// A first strip of 110 readings 20 mm away closed by one 60 mm away, which every other reading
// of the strip lies between 30 and 70 mm from: each of them starts a candidate that reaches the
// line fits, over up to 120 strip points and ~290 dark ones.
std::vector<Reading> EveryReadingACandidateTurn();

// Stores a turn into any record with the scan record's fields (ranges in metres, bearings,
// intensity words); a reading without echo becomes range 0 with the invalid flag.
template <class Laser> void StoreTurn(const std::vector<Reading> &turn, Laser *laser) {
    for (int i = 0; i < TURN_READINGS && i < static_cast<int>(turn.size()); ++i) {
        const Reading &r = turn[i];
        laser->angles[i] = r.bearing;
        laser->ranges[i] = r.hit ? r.range_mm / 1000.0 : 0.0;
        laser->intensity[i] = r.hit ? r.strength : NO_ECHO_FLAG;
    }
}

} // namespace lds_room
