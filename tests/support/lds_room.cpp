/*
 * Builds 2-D rooms as lists of line segments around a sensor at the origin and turns them into
 * 360-reading scans. AddWalls, AddDock and AddPatch append surfaces, CastRay keeps the nearest one
 * a ray meets, and Turn casts one ray per degree index, optionally adding seeded Gaussian range
 * noise. The scan-order helpers at the end skip the geometry and write fixed range and strength
 * patterns straight into a turn.
 */
#include "support/lds_room.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace lds_room {

namespace {

constexpr double PI = std::numbers::pi;

struct Vec {
    double x, y;
};

Vec operator+(Vec a, Vec b) {
    return {a.x + b.x, a.y + b.y};
}
Vec operator*(double k, Vec a) {
    return {k * a.x, k * a.y};
}

// Frame of a flat object facing the sensor: u runs along its face with rising bearing, v
// points away from the sensor.
struct FaceFrame {
    Vec centre;
    Vec u;
    Vec v;

    Vec At(double along, double behind) const { return centre + along * u + behind * v; }
};

// The centre lies along bearing, v points along bearing + yaw, and u is v turned by +90 degrees;
// for bearing 0 and yaw 0 that gives centre (d, 0), u = (0, 1), v = (1, 0).
FaceFrame Frame(double distance, double bearing, double yaw) {
    const double facing = bearing + yaw;
    return {{distance * std::cos(bearing), distance * std::sin(bearing)},
            {-std::sin(facing), std::cos(facing)},
            {std::cos(facing), std::sin(facing)}};
}

void Add(Room &room, Vec a, Vec b, int strength) {
    room.surfaces.push_back({a.x, a.y, b.x, b.y, strength});
}

// Ray from the origin along (cos, sin); distance to the segment, or infinity.
double Intersect(const Surface &s, double c, double sn) {
    const double ex = s.x1 - s.x0;
    const double ey = s.y1 - s.y0;
    // A zero determinant means the ray runs parallel to the segment, collinear ones included,
    // which counts as a miss.
    const double det = ex * sn - ey * c;
    if (det == 0.0) {
        return std::numeric_limits<double>::infinity();
    }
    // origin + t (c, sn) = p0 + k e
    const double t = (ex * s.y0 - ey * s.x0) / det;
    const double k = (c * s.y0 - sn * s.x0) / det;
    // t <= 0 drops hits behind or at the origin, and k outside [0, 1] misses the segment; for a
    // segment x = 1000 from y = -100 to 100 and bearing 0, det = -200, t = 1000 and k = 0.5.
    if (t <= 0.0 || k < 0.0 || k > 1.0) {
        return std::numeric_limits<double>::infinity();
    }
    return t;
}

// xorshift32 with Box-Muller: same sequence on every platform up to the last bit of log/cos.
struct Gauss {
    uint32_t state;

    double Uniform() {
        // Xorshift maps a zero state to zero forever, so Turn never seeds it with 0.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // (state + 1) / (2^32 + 1) lies strictly between 0 and 1, so log(u1) stays finite.
        return (static_cast<double>(state) + 1.0) / 4294967297.0;
    }
    double Next() {
        const double u1 = Uniform();
        const double u2 = Uniform();
        // Each call uses two uniforms and drops the sine partner.
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * PI * u2);
    }
};

} // namespace

void AddWalls(Room &room, double ahead, double behind, double left, double right, int strength) {
    const Vec fl = {ahead, left};
    const Vec fr = {ahead, -right};
    const Vec bl = {-behind, left};
    const Vec br = {-behind, -right};
    // The four segments close the rectangle corner to corner; a ray through a corner keeps the one
    // added first, because CastRay only replaces on a strictly nearer hit.
    Add(room, fr, fl, strength);
    Add(room, fl, bl, strength);
    Add(room, bl, br, strength);
    Add(room, br, fr, strength);
}

void AddDock(Room &room, double distance, double bearing, const DockFace &face, double yaw) {
    const FaceFrame f = Frame(distance, bearing, yaw);
    // The face is centred on the frame; with the defaults the 205 mm span gives u0..u4 = -102.5,
    // -42.5, -7.5, 52.5, 102.5.
    const double u0 = -(face.strip1 + face.gap + face.strip2 + face.dark) / 2.0;
    const double u1 = u0 + face.strip1;
    const double u2 = u1 + face.gap;
    const double u3 = u2 + face.strip2;
    const double u4 = u3 + face.dark;
    const double s = face.setback;

    Add(room, f.At(u0, 0.0), f.At(u1, 0.0), face.strip_strength);
    // Gap and dark stretch sit setback behind the strip plane.
    Add(room, f.At(u1, s), f.At(u2, s), face.dark_strength);
    Add(room, f.At(u2, 0.0), f.At(u3, 0.0), face.strip_strength);
    Add(room, f.At(u3, s), f.At(u4, s), face.dark_strength);
    // Walls of the recesses.
    Add(room, f.At(u1, 0.0), f.At(u1, s), face.dark_strength);
    Add(room, f.At(u2, 0.0), f.At(u2, s), face.dark_strength);
    Add(room, f.At(u3, 0.0), f.At(u3, s), face.dark_strength);
    // Body.
    Add(room, f.At(u0, 0.0), f.At(u0, face.body_depth), face.body_strength);
    Add(room, f.At(u4, s), f.At(u4, face.body_depth), face.body_strength);
    Add(room, f.At(u0, face.body_depth), f.At(u4, face.body_depth), face.body_strength);
}

void AddPatch(Room &room, double distance, double bearing, double width, int strength) {
    const FaceFrame f = Frame(distance, bearing, 0.0);
    Add(room, f.At(-width / 2.0, 0.0), f.At(width / 2.0, 0.0), strength);
}

Reading CastRay(const Room &room, double bearing) {
    const double c = std::cos(bearing);
    const double sn = std::sin(bearing);
    Reading r = {bearing, 0.0, 0, false};
    double nearest = std::numeric_limits<double>::infinity();
    for (const Surface &s : room.surfaces) {
        const double t = Intersect(s, c, sn);
        if (t < nearest) {
            nearest = t;
            r.range_mm = t;
            // Strength is clamped into 0..MAX_STRENGTH, so a surface above 4000 reads 4000; a ray
            // that misses everything keeps range 0, strength 0 and hit false.
            r.strength = std::clamp(s.strength, 0, MAX_STRENGTH);
            r.hit = true;
        }
    }
    return r;
}

double IndexBearing(int index) {
    // Index 0 gives pi, which wraps to -pi; index 90 gives pi/2, 180 gives 0 and 270 gives -pi/2.
    double a = PI - index * (PI / 180.0);
    while (a >= PI) {
        a -= 2.0 * PI;
    }
    while (a < -PI) {
        a += 2.0 * PI;
    }
    return a;
}

std::vector<Reading> Turn(const Room &room, const Noise &noise) {
    std::vector<Reading> turn;
    turn.reserve(TURN_READINGS);
    // One noise stream serves the whole turn and is drawn only on hits, so which value a reading
    // gets depends on the readings hit before it.
    Gauss gauss = {noise.seed != 0 ? noise.seed : 1};
    for (int i = 0; i < TURN_READINGS; ++i) {
        Reading r = CastRay(room, IndexBearing(i));
        if (r.hit && noise.sigma_mm > 0.0) {
            // Clamped so that noise never yields a negative range.
            r.range_mm = std::max(0.0, r.range_mm + noise.sigma_mm * gauss.Next());
        }
        turn.push_back(r);
    }
    return turn;
}

namespace {

constexpr int STRIP_STRENGTH = DockFace{}.strip_strength;
constexpr int DARK_STRENGTH = DockFace{}.dark_strength;

// A turn from its readings in the detector's order (k = 0 is degree index 359).
template <class ReadingAt> std::vector<Reading> ScanOrderTurn(ReadingAt at) {
    std::vector<Reading> turn(TURN_READINGS);
    for (int k = 0; k < TURN_READINGS; ++k) {
        // k = 0 lands at index 359 and k = 359 at index 0; every reading is marked as a hit.
        const int i = TURN_READINGS - 1 - k;
        const auto [range, strength] = at(k);
        turn[i] = {IndexBearing(i), range, strength, true};
    }
    return turn;
}

struct RangeStrength {
    double range_mm;
    int strength;
};

} // namespace

std::vector<Reading> CoveredSensorTurn() {
    return ScanOrderTurn([](int k) {
        const bool reflective = k < 180 || (k >= 190 && k < 200);
        return RangeStrength{20.0, reflective ? STRIP_STRENGTH : DARK_STRENGTH};
    });
}

std::vector<Reading> StripedRingTurn(double range_mm, int stripe, int dark) {
    return ScanOrderTurn([=](int k) {
        // Stripes repeat with period stripe + dark; with stripe 3 and dark 2, k % 5 in 0..2 is
        // reflective.
        const bool reflective = k % (stripe + dark) < stripe;
        return RangeStrength{range_mm, reflective ? STRIP_STRENGTH : DARK_STRENGTH};
    });
}

std::vector<Reading> EveryReadingACandidateTurn() {
    return ScanOrderTurn([](int k) {
        // k 0..109 is the strip at 20 mm, k 110 closes it at 60 mm, k 111..120 are dark, k
        // 121..130 are the second strip and the rest are dark at 20 mm.
        if (k < 110) {
            return RangeStrength{20.0, STRIP_STRENGTH};
        }
        if (k == 110) {
            return RangeStrength{60.0, STRIP_STRENGTH};
        }
        const bool second_strip = k >= 121 && k < 131;
        return RangeStrength{20.0, second_strip ? STRIP_STRENGTH : DARK_STRENGTH};
    });
}

} // namespace lds_room
