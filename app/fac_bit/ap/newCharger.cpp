#include "fac_bit/ap/newCharger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace {

constexpr double PI = std::numbers::pi;
constexpr double RAD_TO_DEG = 180.0 / PI;

// Readings at or beyond this distance (mm) are outside the sensor's useful range.
constexpr double USABLE_RANGE_MM = 6000.0;
// A reading that cannot be used is parked this far out (share of the maximum range).
constexpr double UNUSABLE_RANGE_SHARE = 0.7;
constexpr double MM_PER_M = 1000.0;

// Reflective strips: beyond 500 mm a higher calibrated strength is asked for, and beyond 800 mm
// no reading is trusted to be a strip.
constexpr double HIGH_NEAR_MM = 500.0;
constexpr double HIGH_NEAR_STRENGTH = 900.0;
constexpr double HIGH_FAR_MM = 800.0;
constexpr double HIGH_FAR_STRENGTH = 1000.0;
// Dark surfaces; closer than 5 mm the strength says nothing.
constexpr double LOW_MAX_STRENGTH = 50.0;
constexpr double LOW_MIN_MM = 5.0;
constexpr double LOW_MAX_MM = 1000.0;

// Nominal widths (mm) of the dock face's pieces: strip, gap, strip, dark stretch.
constexpr double Markers[4] = {60.0, 35.0, 60.0, 50.0};
constexpr double STRIP1_MIN = Markers[0] - 30.0;
constexpr double STRIP1_MAX = Markers[0] + 10.0;
constexpr double GAP_MAX = Markers[1] + 30.0;
constexpr double STRIP2_MAX = Markers[2] + 10.0;
constexpr double DARK_MAX = Markers[3] + 10.0;
// A larger step between neighbours is an edge of the dock, not its dark stretch.
constexpr double RANGE_JUMP_MM = 40.0;
// Set-back of the dark surfaces from the strips' line that counts as the dock's.
constexpr double OFFSET_MIN = 8.0;
constexpr double OFFSET_MAX = 24.0;
constexpr double LENGTH_MIN = 160.0;
constexpr double LENGTH_MAX = 230.0;
constexpr double MIN_RATIO = 0.7;
// How far a forward search may run past the end of the turn into its start.
constexpr int SEARCH_OVERRUN = 50;

// Mean absolute spread (mm) under which points are taken as lying on one x (or y) value, and
// the slope beyond which a fitted line is taken as vertical.
constexpr double LINE_SPREAD_MM = 3.0;
constexpr double STEEP_SLOPE = 100.0;

// Process-wide storage behind the pointers of the header; zero-filled at start-up.
LaserProxy s_LaserProxy = {&playerLaserDevice};
ts_scan_t s_LaserData;

double score = 0.0;

void VerticalLine(double x_mean, double &A, double &B, double &C) {
    A = 1.0;
    B = 0.0;
    C = -x_mean;
}

} // namespace

laser_t playerLaserDevice;
LaserProxy *pLaserProxy = &s_LaserProxy;
ts_scan_t *pData = &s_LaserData;
newDetector detector;

void newDetector::OnLaserData(const ts_scan_t *data) {
    scans.clear();
    const int n = std::clamp(data->nb_points, 0, LASER_DATA_CAPACITY);
    for (int i = n - 1; i >= 0; --i) {
        if (data->intensity[i] >= 0.0 && data->range[i] < USABLE_RANGE_MM) {
            scans.push_back({data->range[i], data->bearing[i], data->intensity[i], true});
        }
    }
}

bool newDetector::IsHigh(double strength, double distance) {
    if (distance <= HIGH_NEAR_MM) {
        return strength >= HIGH_NEAR_STRENGTH;
    }
    if (distance <= HIGH_FAR_MM) {
        return strength >= HIGH_FAR_STRENGTH;
    }
    return false;
}

bool newDetector::IsLow(double strength, double distance) {
    return strength >= 0.0 && strength <= LOW_MAX_STRENGTH && distance >= LOW_MIN_MM &&
           distance <= LOW_MAX_MM;
}

BinaryScan newDetector::judgePattern(const scan &s) {
    BinaryScan b = {efficiency::normal, s.l, s.theta};
    if (!s.valid) {
        return b;
    }
    if (IsHigh(s.strength, s.l)) {
        b.eff = efficiency::high;
    } else if (IsLow(s.strength, s.l)) {
        b.eff = efficiency::low;
    }
    return b;
}

std::vector<BinaryScan> newDetector::BinaryChanger(const std::vector<scan> &in) {
    std::vector<BinaryScan> out;
    out.reserve(in.size());
    for (const scan &s : in) {
        out.push_back(judgePattern(s));
    }
    return out;
}

simplepoint newDetector::ScanToPoint(const scan &s) {
    return {s.l * std::cos(s.theta), s.l * std::sin(s.theta)};
}

double newDetector::DisBtwPoints(simplepoint a, simplepoint b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

double newDetector::DisBtwPointAndLine(simplepoint p, const double &A, const double &B,
                                       const double &C) {
    const double norm2 = A * A + B * B;
    if (norm2 == 0.0) {
        return std::fabs(p.x - C);
    }
    return std::fabs(A * p.x + B * p.y + C) / std::sqrt(norm2);
}

void newDetector::GenerateLine(const std::vector<simplepoint> &points, double &A, double &B,
                               double &C) {
    const double n = static_cast<double>(points.size());
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    for (const simplepoint &p : points) {
        sx += p.x;
        sy += p.y;
        sxy += p.x * p.y;
        sxx += p.x * p.x;
    }
    // An empty set has no means; its line only ever reaches the angle trace.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double x_mean = points.empty() ? nan : sx / n;
    const double y_mean = points.empty() ? nan : sy / n;

    double spread_x = 0.0, spread_y = 0.0;
    for (const simplepoint &p : points) {
        spread_x += std::fabs(x_mean - p.x);
        spread_y += std::fabs(y_mean - p.y);
    }
    if (spread_x <= LINE_SPREAD_MM * n) {
        VerticalLine(x_mean, A, B, C);
        return;
    }
    if (spread_y <= LINE_SPREAD_MM * n) {
        A = 0.0;
        B = 1.0;
        C = -y_mean;
        return;
    }
    const double s_xx = sxx - sx * sx / n;
    if (s_xx == 0.0) {
        VerticalLine(x_mean, A, B, C);
        return;
    }
    const double k = (sxy - sx * sy / n) / s_xx;
    const double b = y_mean - k * x_mean;
    if (k > STEEP_SLOPE || k < -STEEP_SLOPE) {
        VerticalLine(x_mean, A, B, C);
        return;
    }
    A = k;
    B = -1.0;
    C = b;
}

int newDetector::regularIndex(int index, int size) {
    if (size <= 0) {
        return index;
    }
    // A search may run more than one turn ahead on a turn with few usable readings.
    const int r = index % size;
    return r < 0 ? r + size : r;
}

double newDetector::regularAngle(double angle) {
    if (angle >= PI) {
        return angle - 2.0 * PI;
    }
    if (angle < -PI) {
        return angle + 2.0 * PI;
    }
    return angle;
}

bool newDetector::JudgePatternUniversal2() {
    score = 0.0;
    bScans = BinaryChanger(scans);
    const int n = static_cast<int>(scans.size());
    std::vector<simplepoint> allPoints;
    allPoints.reserve(scans.size());
    for (const scan &s : scans) {
        allPoints.push_back(ScanToPoint(s));
    }

    const int end = n + SEARCH_OVERRUN;
    auto R = [&](int i) { return regularIndex(i, n); };
    auto high = [&](int i) { return bScans[R(i)].eff == efficiency::high; };
    auto point = [&](int i) { return allPoints[R(i)]; };

    std::vector<simplepoint> pointCollection;
    std::vector<simplepoint> blackCollection;
    DockCandidate tried;
    auto note = [&](DockRule rule) {
        if (candidates != nullptr) {
            tried.rule = rule;
            candidates->push_back(tried);
        }
    };
    int index = 0;
    while (index < n) {
        if (!high(index)) {
            ++index;
            continue;
        }
        std::printf("FOUND HIGHLIGHT @%g\n", scans[index].theta * RAD_TO_DEG);

        const int s1L = index;
        int s = index + 1;
        while (s < end && high(s)) {
            ++s;
        }
        const int s1R = s - 1;
        tried = {.strip1_first = s1L, .strip1_last = s1R};
        const double w1 = DisBtwPoints(point(s1L), point(s1R));
        if (w1 >= STRIP1_MAX || w1 <= STRIP1_MIN) {
            note(DockRule::strip1_width);
            index = s + 1;
            continue;
        }

        s = s1R + 1;
        while (s < end && !high(s)) {
            ++s;
        }
        const int s2L = s;
        tried.strip2_first = s2L;
        const double g = DisBtwPoints(point(s2L - 1), point(s1R));
        if (g >= GAP_MAX) {
            note(DockRule::gap_too_wide);
            index = s2L + 1;
            continue;
        }

        while (s < end && high(s)) {
            ++s;
        }
        const int s2R = s - 1;
        tried.strip2_last = s2R;
        const double w2 = DisBtwPoints(point(s2L), point(s2R));
        if (w2 >= STRIP2_MAX) {
            note(DockRule::strip2_width);
            index = s2R + 2;
            continue;
        }

        int f = s2R;
        while (f < end) {
            if (std::fabs(scans[R(f)].l - scans[R(f + 1)].l) > RANGE_JUMP_MM) {
                break;
            }
            if (DisBtwPoints(point(f), point(s2R)) >= DARK_MAX) {
                break;
            }
            ++f;
        }
        const int fin = f;
        tried.window_last = fin;

        pointCollection.clear();
        blackCollection.clear();
        for (int i = s1L; i <= s1R; ++i) {
            pointCollection.push_back(point(i));
        }
        for (int i = s2L; i <= s2R; ++i) {
            pointCollection.push_back(point(i));
        }
        for (int i = s1R + 1; i <= s2L - 1; ++i) {
            blackCollection.push_back(point(i));
        }
        for (int i = s2R + 1; i <= fin; ++i) {
            blackCollection.push_back(point(i));
        }
        if (pointCollection.empty()) {
            std::printf("HIGH LIGHT POINTS COLLECTION IS EMPTY\n");
        }
        if (blackCollection.empty()) {
            std::printf("BLACK POINTS COLLECTION IS EMPTY\n");
        }

        simpleLine charger;
        simpleLine chargerBlack;
        GenerateLine(pointCollection, charger.A, charger.B, charger.C);
        GenerateLine(blackCollection, chargerBlack.A, chargerBlack.B, chargerBlack.C);
        std::printf("LINE is:%gx+%gy+%g=0\n", charger.A, charger.B, charger.C);

        double angle = regularAngle(std::fabs(std::atan2(charger.A, charger.B) -
                                              std::atan2(chargerBlack.A, chargerBlack.B)));
        if (angle < -PI / 2) {
            angle += PI;
        } else if (angle > PI / 2) {
            angle -= PI;
        }
        std::printf("2 line angle:%g\n", angle);

        int allnumber = 0;
        int hitNumber = 0;
        for (const simplepoint &p : blackCollection) {
            ++allnumber;
            const double d = DisBtwPointAndLine(p, charger.A, charger.B, charger.C);
            if (d >= OFFSET_MIN && d < OFFSET_MAX) {
                ++hitNumber;
            }
        }

        if (allnumber > 0) {
            const double length = DisBtwPoints(point(s1L), point(fin));
            std::printf("Charger Length:%g\n", length);
            const double ratio = static_cast<double>(hitNumber) / allnumber;
            const bool long_enough = length >= LENGTH_MIN && length <= LENGTH_MAX;
            if (ratio >= MIN_RATIO && long_enough) {
                score = ratio;
            }
            std::printf("Score:%g\n", ratio);
            tried.ratio = ratio;
            tried.length = length;
            note(ratio < MIN_RATIO ? DockRule::low_ratio
                 : long_enough     ? DockRule::qualified
                                   : DockRule::length);
        } else {
            note(DockRule::no_dark_points);
        }
        ++index;
    }
    return false;
}

void newDetector::execute() {
    OnLaserData(pData);
    const bool found = JudgePatternUniversal2();
    std::printf("Judge Result:%d\n", found ? 1 : 0);
    std::printf("*********************************\n");
    // The dock test runs for minutes with its output in a pipe: one write per turn.
    std::fflush(stdout);
}

void laser_callback(LaserProxy *proxy) {
    std::printf("Enter callback\n");
    ts_scan_t *data = pData;
    data->nb_points = std::min(static_cast<int>(GetCount(proxy)), LASER_DATA_CAPACITY);
    for (int i = data->nb_points - 1; i >= 0; --i) {
        const unsigned u = static_cast<unsigned>(i);
        const int word = GetIntensity(proxy, u);
        data->bearing[i] = GetBearing(proxy, u);
        data->intensity[i] = static_cast<double>(word & ~LASER_FLAG_BITS);
        data->value[i] = word < 0 ? LASER_VALUE_UNUSABLE : 0;
        const double metres =
            data->value[i] == 0 ? GetRange(proxy, u) : UNUSABLE_RANGE_SHARE * GetMaxRange(proxy);
        data->range[i] = MM_PER_M * metres;
        data->x[i] = data->range[i] * std::cos(data->bearing[i]);
        data->y[i] = data->range[i] * std::sin(data->bearing[i]);
    }
    detector.execute();
}

void bit_laser_callback() {
    score = 0.0;
    laser_callback(pLaserProxy);
}

double get_score() {
    return score;
}

const DockLimits dock_limits = {
    .strip1_min_mm = STRIP1_MIN,
    .strip1_max_mm = STRIP1_MAX,
    .gap_max_mm = GAP_MAX,
    .strip2_max_mm = STRIP2_MAX,
    .setback_min_mm = OFFSET_MIN,
    .setback_max_mm = OFFSET_MAX,
    .length_min_mm = LENGTH_MIN,
    .length_max_mm = LENGTH_MAX,
    .min_ratio = MIN_RATIO,
};
