#include "fac_bit/ap/newCharger.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// Sums of a line fit over n points; the spreads are the sums of |mean - coordinate|.
struct FitSums {
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    double spread_x = 0.0, spread_y = 0.0;
};

// The line through points with these sums: vertical or horizontal when they lie within the
// spread of one x (y) value or rise too steeply, else the least-squares line.
simpleLine LineFromSums(double n, const FitSums &f, double x_mean, double y_mean) {
    simpleLine line;
    if (f.spread_x <= LINE_SPREAD_MM * n) {
        VerticalLine(x_mean, line.A, line.B, line.C);
        return line;
    }
    if (f.spread_y <= LINE_SPREAD_MM * n) {
        return {0.0, 1.0, -y_mean};
    }
    const double s_xx = f.sxx - f.sx * f.sx / n;
    if (s_xx == 0.0) {
        VerticalLine(x_mean, line.A, line.B, line.C);
        return line;
    }
    const double k = (f.sxy - f.sx * f.sy / n) / s_xx;
    const double b = y_mean - k * x_mean;
    if (k > STEEP_SLOPE || k < -STEEP_SLOPE) {
        VerticalLine(x_mean, line.A, line.B, line.C);
        return line;
    }
    return {k, -1.0, b};
}

// Candidates whose strip fits are summed side by side. Each keeps its own sums, added in the
// order a single fit adds them, so every candidate gets the numbers of its own fit; the
// independent sums let the additions overlap instead of waiting on one another.
constexpr int LANES = 8;
constexpr size_t DARK_BOX = 8;
// Longest trace of one candidate: six lines, none with more than three numbers.
constexpr size_t CANDIDATE_TRACE_MAX = 6 * (40 + 3 * PRINTF_G_MAX);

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
    FitSums f;
    for (const simplepoint &p : points) {
        f.sx += p.x;
        f.sy += p.y;
        f.sxy += p.x * p.y;
        f.sxx += p.x * p.x;
    }
    // An empty set has no means; its line only ever reaches the angle trace.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double x_mean = points.empty() ? nan : f.sx / n;
    const double y_mean = points.empty() ? nan : f.sy / n;
    for (const simplepoint &p : points) {
        f.spread_x += std::fabs(x_mean - p.x);
        f.spread_y += std::fabs(y_mean - p.y);
    }
    const simpleLine line = LineFromSums(n, f, x_mean, y_mean);
    A = line.A;
    B = line.B;
    C = line.C;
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

// What follows the end of a first strip: the gap, the second strip and the dark stretch, with
// the dark points and their line. It depends on that end alone, so all candidates starting
// in one strip share it.
struct newDetector::Strips {
    int s1R = -1;
    int s2L = -1;
    int s2R = -1;
    int fin = -1;
    DockRule rule = DockRule::qualified; // gap or second strip rejected, else qualified
    double dark_angle = 0.0;             // bearing term of the dark points' line
    double reach = 0.0;                  // largest |x| or |y| of a dark point
};

char *FormatPrintfG(char *out, double v) {
    // Exact powers of ten.
    static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr int POW10_MAX = 22;
    if (std::signbit(v) && !std::isnan(v)) {
        *out++ = '-';
    }
    if (v == 0.0) {
        *out++ = '0';
        return out;
    }
    const double a = std::fabs(v);
    // Six significant digits: a scaled into [1e5, 1e6) by one exact power, so the scaled value
    // is off by less than 1e-9 and only a fraction within 1e-6 of one half could round the
    // other way; those and the numbers out of reach go through the library.
    // Decimal exponent from the binary one, off by one at most (corrected below); subnormals
    // and non-finite numbers are left to the library.
    const int e2 = static_cast<int>((std::bit_cast<uint64_t>(a) >> 52) & 0x7FF) - 1023;
    int e = e2 > -1023 && e2 < 1024 ? e2 * 30103 / 100000 : 1000;
    double scaled = 0.0;
    for (int tries = 0; tries < 3; ++tries) {
        const int k = 5 - e;
        if (k > POW10_MAX || -k > POW10_MAX) {
            break;
        }
        scaled = k >= 0 ? a * POW10[k] : a / POW10[-k];
        if (scaled < 1e5) {
            --e;
        } else if (scaled >= 1e6) {
            ++e;
        } else {
            break;
        }
    }
    const bool in_reach = scaled >= 1e5 && scaled < 1e6;
    const int whole = in_reach ? static_cast<int>(scaled) : 0;
    const double frac = scaled - whole;
    if (!in_reach || std::fabs(frac - 0.5) < 1e-6) {
        // The library writes the sign of everything but a NaN itself.
        return std::to_chars(out - (std::isnan(v)     ? 0
                                    : std::signbit(v) ? 1
                                                      : 0),
                             out + 31, v, std::chars_format::general, 6)
            .ptr;
    }
    int digits = whole + (frac > 0.5 ? 1 : 0);
    if (digits == 1000000) {
        digits = 100000;
        ++e;
    }
    static constexpr char PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930"
        "31323334353637383940414243444546474849505152535455565758596061"
        "6263646566676869707172737475767778798081828384858687888990919293"
        "949596979899";
    char d[6];
    for (int i = 4; i >= 0; i -= 2) {
        std::memcpy(d + i, PAIRS + 2 * (digits % 100), 2);
        digits /= 100;
    }
    int last = 5; // last digit kept: trailing zeros go
    while (last > 0 && d[last] == '0') {
        --last;
    }
    const auto copy = [&out](const char *from, int count) {
        for (int i = 0; i < count; ++i) {
            *out++ = from[i];
        }
    };
    if (e >= -4 && e < 6) {
        if (e < 0) {
            *out++ = '0';
            *out++ = '.';
            for (int i = -1; i > e; --i) {
                *out++ = '0';
            }
            copy(d, last + 1);
        } else {
            copy(d, e + 1);
            if (last > e) {
                *out++ = '.';
                copy(d + e + 1, last - e);
            }
        }
        return out;
    }
    *out++ = d[0];
    if (last > 0) {
        *out++ = '.';
        copy(d + 1, last);
    }
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    const int x = e < 0 ? -e : e;
    if (x >= 100) {
        *out++ = static_cast<char>('0' + x / 100);
    }
    *out++ = static_cast<char>('0' + x / 10 % 10);
    *out++ = static_cast<char>('0' + x % 10);
    return out;
}

// Text of a literal without its terminator, at `at`; returns the end.
template <size_t N> char *Put(char *at, const char (&text)[N]) {
    std::memcpy(at, text, N - 1);
    return at + N - 1;
}

char *newDetector::TraceRoom(size_t n) {
    if (trace_length_ + n > trace_.size()) {
        trace_.resize(std::max(2 * trace_.size(), trace_length_ + n));
    }
    return trace_.data() + trace_length_;
}

void newDetector::TraceUpTo(char *end) {
    trace_length_ = static_cast<size_t>(end - trace_.data());
}

void newDetector::Unroll() {
    const int n = static_cast<int>(scans.size());
    const int end = n + SEARCH_OVERRUN;
    points_.resize(static_cast<size_t>(end) + 1);
    ranges_.resize(points_.size());
    next_high_.resize(points_.size());
    next_other_.resize(points_.size());
    for (int j = 0; j < n; ++j) {
        points_[j] = ScanToPoint(scans[j]);
        ranges_[j] = scans[j].l;
    }
    // The overrun repeats the turn (several times over when it is short).
    for (int j = n; j <= end; ++j) {
        points_[j] = points_[j - n];
        ranges_[j] = ranges_[j - n];
    }
    next_high_[end] = end;
    next_other_[end] = end;
    int r = regularIndex(end - 1, n);
    for (int j = end - 1; j >= 0; --j) {
        const bool high = bScans[r].eff == efficiency::high;
        next_high_[j] = high ? j : next_high_[j + 1];
        next_other_[j] = high ? next_other_[j + 1] : j;
        r = r == 0 ? n - 1 : r - 1;
    }
}

bool newDetector::FindStrips(int s1R, Strips &run) {
    const int end = static_cast<int>(points_.size()) - 1;
    run = {.s1R = s1R};
    run.s2L = next_high_[s1R + 1];
    const double g = DisBtwPoints(points_[run.s2L - 1], points_[s1R]);
    if (g >= GAP_MAX) {
        run.rule = DockRule::gap_too_wide;
        return false;
    }
    run.s2R = next_other_[run.s2L] - 1;
    const double w2 = DisBtwPoints(points_[run.s2L], points_[run.s2R]);
    if (w2 >= STRIP2_MAX) {
        run.rule = DockRule::strip2_width;
        return false;
    }
    int f = run.s2R;
    while (f < end) {
        if (std::fabs(ranges_[f] - ranges_[f + 1]) > RANGE_JUMP_MM) {
            break;
        }
        if (DisBtwPoints(points_[f], points_[run.s2R]) >= DARK_MAX) {
            break;
        }
        ++f;
    }
    run.fin = f;
    dark_.assign(points_.begin() + s1R + 1, points_.begin() + run.s2L);
    dark_.insert(dark_.end(), points_.begin() + run.s2R + 1, points_.begin() + run.fin + 1);
    dark_boxes_.clear();
    run.reach = 0.0;
    for (size_t first = 0; first < dark_.size(); first += DARK_BOX) {
        const size_t last = std::min(first + DARK_BOX, dark_.size());
        double x_min = dark_[first].x, x_max = x_min;
        double y_min = dark_[first].y, y_max = y_min;
        for (size_t i = first; i < last; ++i) {
            x_min = std::min(x_min, dark_[i].x);
            x_max = std::max(x_max, dark_[i].x);
            y_min = std::min(y_min, dark_[i].y);
            y_max = std::max(y_max, dark_[i].y);
            run.reach = std::max({run.reach, std::fabs(dark_[i].x), std::fabs(dark_[i].y)});
        }
        // Rounding of the centre and half extents stays far inside the hit count's margin.
        const DarkBox b = {(x_min + x_max) / 2, (y_min + y_max) / 2,     (x_max - x_min) / 2,
                           (y_max - y_min) / 2, static_cast<int>(first), static_cast<int>(last)};
        dark_boxes_.push_back(b);
    }
    simpleLine black;
    GenerateLine(dark_, black.A, black.B, black.C);
    run.dark_angle = std::atan2(black.A, black.B);
    return true;
}

// Dark points 8 to 24 mm from the line: |A x + B y + C| / sqrt(A^2 + B^2) in [8, 24). The
// numerator is compared with the bounds times the root instead; where it comes within a margin
// of a bound, far beyond any rounding, every point is measured as DisBtwPointAndLine does.
int newDetector::CountHits(const simpleLine &line, const Strips &run) {
    const double A = line.A;
    const double B = line.B;
    const double C = line.C;
    const double root = std::sqrt(A * A + B * B);
    const double lo = OFFSET_MIN * root;
    const double hi = OFFSET_MAX * root;
    const double margin =
        1e-9 * root + 1e-12 * ((std::fabs(A) + std::fabs(B)) * run.reach + std::fabs(C));
    const double abs_A = std::fabs(A);
    const double abs_B = std::fabs(B);
    int hits = 0;
    bool sure = root > 0.0 && std::isfinite(root) && std::isfinite(margin);
    for (size_t b = 0; sure && b < dark_boxes_.size(); ++b) {
        const DarkBox &box = dark_boxes_[b];
        // |A x + B y + C| over the box: the centre's value plus or minus the reach of the
        // half extents.
        const double centre = std::fabs(A * box.x_mid + B * box.y_mid + C);
        const double reach = abs_A * box.x_half + abs_B * box.y_half;
        const double t_min = centre - reach;
        const double t_max = centre + reach;
        if (t_max < lo - margin || t_min >= hi + margin) {
            continue;
        }
        if (t_min >= lo + margin && t_max < hi - margin) {
            hits += box.last - box.first;
            continue;
        }
        // Counted with the window narrowed and widened by the margin: a point between the two
        // is near a bound.
        int narrow = 0;
        int wide = 0;
        for (int i = box.first; i < box.last; ++i) {
            const double t = std::fabs(A * dark_[i].x + B * dark_[i].y + C);
            narrow += (t >= lo + margin) & (t < hi - margin);
            wide += (t >= lo - margin) & (t < hi + margin);
        }
        hits += narrow;
        sure = narrow == wide;
    }
    if (sure) {
        return hits;
    }
    hits = 0;
    for (const simplepoint &p : dark_) {
        const double d = DisBtwPointAndLine(p, A, B, C);
        hits += (d >= OFFSET_MIN && d < OFFSET_MAX) ? 1 : 0;
    }
    return hits;
}

// Candidates first .. first + count - 1 (at most LANES), all ending their first strip at
// run.s1R: fits, hit counts, trace and records in scan order. Returns the index to go on at.
int newDetector::EvaluateBlock(int first, int count, const Strips &run) {
    // One array per sum, a lane per candidate.
    struct {
        double sx[LANES], sy[LANES], sxy[LANES], sxx[LANES], spread_x[LANES], spread_y[LANES];
    } f = {};
    // Strip points: the candidate's own part of the first strip, then the second strip. A
    // candidate's sums stay +0.0 until its first point, as a fit starting there has them.
    // From first + LANES - 1 on every candidate of the block takes every point.
    const int all_in = std::min(first + LANES - 1, run.s1R + 1);
    for (int j = first; j < all_in; ++j) {
        const simplepoint p = points_[j];
        const double xy = p.x * p.y;
        const double xx = p.x * p.x;
        for (int k = 0; k < LANES; ++k) {
            const bool in = j >= first + k;
            f.sx[k] += in ? p.x : 0.0;
            f.sy[k] += in ? p.y : 0.0;
            f.sxy[k] += in ? xy : 0.0;
            f.sxx[k] += in ? xx : 0.0;
        }
    }
    const auto add_all = [&](int from, int to) {
        for (int j = from; j <= to; ++j) {
            const simplepoint p = points_[j];
            const double xy = p.x * p.y;
            const double xx = p.x * p.x;
            for (int k = 0; k < LANES; ++k) {
                f.sx[k] += p.x;
                f.sy[k] += p.y;
                f.sxy[k] += xy;
                f.sxx[k] += xx;
            }
        }
    };
    add_all(all_in, run.s1R);
    add_all(run.s2L, run.s2R);
    const int strip2 = std::max(0, run.s2R - run.s2L + 1);
    double n[LANES], x_mean[LANES], y_mean[LANES];
    for (int k = 0; k < LANES; ++k) {
        n[k] = static_cast<double>(run.s1R - (first + k) + 1 + strip2);
        x_mean[k] = f.sx[k] / n[k];
        y_mean[k] = f.sy[k] / n[k];
    }
    for (int j = first; j < all_in; ++j) {
        const simplepoint p = points_[j];
        for (int k = 0; k < LANES; ++k) {
            const bool in = j >= first + k;
            f.spread_x[k] += in ? std::fabs(x_mean[k] - p.x) : 0.0;
            f.spread_y[k] += in ? std::fabs(y_mean[k] - p.y) : 0.0;
        }
    }
    const auto spread_all = [&](int from, int to) {
        for (int j = from; j <= to; ++j) {
            const simplepoint p = points_[j];
            for (int k = 0; k < LANES; ++k) {
                f.spread_x[k] += std::fabs(x_mean[k] - p.x);
                f.spread_y[k] += std::fabs(y_mean[k] - p.y);
            }
        }
    };
    spread_all(all_in, run.s1R);
    spread_all(run.s2L, run.s2R);

    for (int k = 0; k < count; ++k) {
        const int s1L = first + k;
        const FitSums sums = {f.sx[k], f.sy[k], f.sxy[k], f.sxx[k], f.spread_x[k], f.spread_y[k]};
        const simpleLine charger = LineFromSums(n[k], sums, x_mean[k], y_mean[k]);
        char *at = TraceRoom(CANDIDATE_TRACE_MAX);
        if (k > 0) {
            at = Put(at, "FOUND HIGHLIGHT @");
            at = FormatPrintfG(at, scans[s1L].theta * RAD_TO_DEG);
            at = Put(at, "\n");
        }
        if (dark_.empty()) {
            at = Put(at, "BLACK POINTS COLLECTION IS EMPTY\n");
        }
        at = Put(at, "LINE is:");
        at = FormatPrintfG(at, charger.A);
        at = Put(at, "x+");
        at = FormatPrintfG(at, charger.B);
        at = Put(at, "y+");
        at = FormatPrintfG(at, charger.C);
        at = Put(at, "=0\n");
        double angle = regularAngle(std::fabs(std::atan2(charger.A, charger.B) - run.dark_angle));
        if (angle < -PI / 2) {
            angle += PI;
        } else if (angle > PI / 2) {
            angle -= PI;
        }
        at = Put(at, "2 line angle:");
        at = FormatPrintfG(at, angle);
        at = Put(at, "\n");

        DockCandidate tried = {.strip1_first = s1L,
                               .strip1_last = run.s1R,
                               .strip2_first = run.s2L,
                               .strip2_last = run.s2R,
                               .window_last = run.fin};
        const int allnumber = static_cast<int>(dark_.size());
        if (allnumber > 0) {
            const int hitNumber = CountHits(charger, run);
            const double length = DisBtwPoints(points_[s1L], points_[run.fin]);
            at = Put(at, "Charger Length:");
            at = FormatPrintfG(at, length);
            at = Put(at, "\n");
            const double ratio = static_cast<double>(hitNumber) / allnumber;
            const bool long_enough = length >= LENGTH_MIN && length <= LENGTH_MAX;
            if (ratio >= MIN_RATIO && long_enough) {
                score = ratio;
            }
            at = Put(at, "Score:");
            at = FormatPrintfG(at, ratio);
            at = Put(at, "\n");
            tried.ratio = ratio;
            tried.length = length;
            tried.rule = ratio < MIN_RATIO ? DockRule::low_ratio
                         : long_enough     ? DockRule::qualified
                                           : DockRule::length;
        } else {
            tried.rule = DockRule::no_dark_points;
        }
        TraceUpTo(at);
        if (candidates != nullptr) {
            candidates->push_back(tried);
        }
    }
    return first + count;
}

bool newDetector::JudgePatternUniversal2() {
    score = 0.0;
    bScans = BinaryChanger(scans);
    const int n = static_cast<int>(scans.size());
    if (n == 0) {
        return false;
    }
    Unroll();
    trace_length_ = 0;

    // Every high reading starts a candidate. One that passes every window leaves the search at
    // the next reading, which starts a candidate in the same strip with the same gap, second
    // strip and dark stretch: those are found once per strip, and such candidates are taken in
    // blocks.
    Strips run;
    bool run_passed = false;
    int index = 0;
    while (index < n) {
        if (next_high_[index] != index) {
            index = std::min(next_high_[index], n);
            continue;
        }
        char *at = TraceRoom(CANDIDATE_TRACE_MAX);
        at = Put(at, "FOUND HIGHLIGHT @");
        at = FormatPrintfG(at, scans[index].theta * RAD_TO_DEG);
        TraceUpTo(Put(at, "\n"));

        const int s = next_other_[index + 1];
        const int s1R = s - 1;
        DockCandidate tried = {.strip1_first = index, .strip1_last = s1R};
        const auto strip1_fits = [&](int s1L) {
            const double w1 = DisBtwPoints(points_[s1L], points_[s1R]);
            return !(w1 >= STRIP1_MAX || w1 <= STRIP1_MIN);
        };
        if (!strip1_fits(index)) {
            if (candidates != nullptr) {
                candidates->push_back(tried);
            }
            index = s + 1;
            continue;
        }
        if (run.s1R != s1R) {
            run_passed = FindStrips(s1R, run);
        }
        if (!run_passed) {
            tried.strip2_first = run.s2L;
            if (run.rule == DockRule::strip2_width) {
                tried.strip2_last = run.s2R;
            }
            tried.rule = run.rule;
            if (candidates != nullptr) {
                candidates->push_back(tried);
            }
            index = run.rule == DockRule::gap_too_wide ? run.s2L + 1 : run.s2R + 2;
            continue;
        }
        // The candidates of this strip up to the first whose strip is out of its window (or
        // the turn's last reading).
        int count = 1;
        while (count < LANES && index + count < n && index + count <= s1R &&
               strip1_fits(index + count)) {
            ++count;
        }
        index = EvaluateBlock(index, count, run);
    }
    // A turn without candidates wrote no trace (and may have no buffer yet).
    if (trace_length_ > 0) {
        std::fwrite(trace_.data(), 1, trace_length_, stdout);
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
