// Dock detector: reflectivity classes, line fit, the pattern's windows on constructed turns
// with exact coordinates, and whole turns of a modelled room with and without the dock.

#include "fac_bit/ap/newCharger.h"

#include "support/lds_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double PI = std::numbers::pi;
// sin(PI / 2) is exactly 1, so a reading at this bearing lies at y == range exactly, while
// readings at bearing 0 lie on y == 0: offsets from a strip line on the x axis are exact.
constexpr double UP = PI / 2;

constexpr double STRIP = 3000.0;
constexpr double DARK = 10.0;
constexpr double WALL = 300.0;
constexpr double FAR_MM = 2000.0;
// Motor-speed warning bit of an intensity word.
constexpr int SPEED_WARNING = 0x1000;

constexpr char TRACE_END[] = "Judge Result:0\n*********************************\n";

struct Reading {
    double l;
    double theta;
    double strength;
};

struct Outcome {
    double score;
    std::string trace;
};

// The search as it was before the candidates of one strip shared their walks: every candidate
// walks the turn, collects its points and fits both lines on its own, tracing with printf. The
// detector must give the same trace, score and records candidate by candidate.
namespace previous {

constexpr int OVERRUN = 50;

struct Result {
    double score = 0.0;
    std::string trace;
    std::vector<DockCandidate> candidates;
};

void Line(const std::vector<simplepoint> &points, double &A, double &B, double &C) {
    const double n = static_cast<double>(points.size());
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    for (const simplepoint &p : points) {
        sx += p.x;
        sy += p.y;
        sxy += p.x * p.y;
        sxx += p.x * p.x;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double x_mean = points.empty() ? nan : sx / n;
    const double y_mean = points.empty() ? nan : sy / n;
    double spread_x = 0.0, spread_y = 0.0;
    for (const simplepoint &p : points) {
        spread_x += std::fabs(x_mean - p.x);
        spread_y += std::fabs(y_mean - p.y);
    }
    const auto vertical = [&] {
        A = 1.0;
        B = 0.0;
        C = -x_mean;
    };
    if (spread_x <= 3.0 * n) {
        return vertical();
    }
    if (spread_y <= 3.0 * n) {
        A = 0.0;
        B = 1.0;
        C = -y_mean;
        return;
    }
    const double s_xx = sxx - sx * sx / n;
    if (s_xx == 0.0) {
        return vertical();
    }
    const double k = (sxy - sx * sy / n) / s_xx;
    const double b = y_mean - k * x_mean;
    if (k > 100.0 || k < -100.0) {
        return vertical();
    }
    A = k;
    B = -1.0;
    C = b;
}

double Dist(simplepoint a, simplepoint b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

double DistToLine(simplepoint p, double A, double B, double C) {
    const double norm2 = A * A + B * B;
    if (norm2 == 0.0) {
        return std::fabs(p.x - C);
    }
    return std::fabs(A * p.x + B * p.y + C) / std::sqrt(norm2);
}

void Print(std::string &trace, const char *format, double v) {
    char text[128];
    snprintf(text, sizeof(text), format, v);
    trace += text;
}

Result Search(const std::vector<scan> &scans) {
    Result r;
    newDetector classes;
    const std::vector<BinaryScan> bScans = classes.BinaryChanger(scans);
    const int n = static_cast<int>(scans.size());
    std::vector<simplepoint> allPoints;
    for (const scan &s : scans) {
        allPoints.push_back({s.l * std::cos(s.theta), s.l * std::sin(s.theta)});
    }
    const int end = n + OVERRUN;
    auto R = [&](int i) { return (i % n + n) % n; };
    auto high = [&](int i) { return bScans[R(i)].eff == efficiency::high; };
    auto point = [&](int i) { return allPoints[R(i)]; };
    DockCandidate tried;
    auto note = [&](DockRule rule) {
        tried.rule = rule;
        r.candidates.push_back(tried);
    };
    int index = 0;
    while (index < n) {
        if (!high(index)) {
            ++index;
            continue;
        }
        Print(r.trace, "FOUND HIGHLIGHT @%g\n", scans[index].theta * 180.0 / PI);
        const int s1L = index;
        int s = index + 1;
        while (s < end && high(s)) {
            ++s;
        }
        const int s1R = s - 1;
        tried = {.strip1_first = s1L, .strip1_last = s1R};
        const double w1 = Dist(point(s1L), point(s1R));
        if (w1 >= 70.0 || w1 <= 30.0) {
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
        if (Dist(point(s2L - 1), point(s1R)) >= 65.0) {
            note(DockRule::gap_too_wide);
            index = s2L + 1;
            continue;
        }
        while (s < end && high(s)) {
            ++s;
        }
        const int s2R = s - 1;
        tried.strip2_last = s2R;
        if (Dist(point(s2L), point(s2R)) >= 70.0) {
            note(DockRule::strip2_width);
            index = s2R + 2;
            continue;
        }
        int f = s2R;
        while (f < end) {
            if (std::fabs(scans[R(f)].l - scans[R(f + 1)].l) > 40.0) {
                break;
            }
            if (Dist(point(f), point(s2R)) >= 60.0) {
                break;
            }
            ++f;
        }
        const int fin = f;
        tried.window_last = fin;
        std::vector<simplepoint> strips;
        std::vector<simplepoint> dark;
        for (int i = s1L; i <= s1R; ++i) {
            strips.push_back(point(i));
        }
        for (int i = s2L; i <= s2R; ++i) {
            strips.push_back(point(i));
        }
        for (int i = s1R + 1; i <= s2L - 1; ++i) {
            dark.push_back(point(i));
        }
        for (int i = s2R + 1; i <= fin; ++i) {
            dark.push_back(point(i));
        }
        if (dark.empty()) {
            r.trace += "BLACK POINTS COLLECTION IS EMPTY\n";
        }
        simpleLine charger;
        simpleLine black;
        Line(strips, charger.A, charger.B, charger.C);
        Line(dark, black.A, black.B, black.C);
        char text[256];
        snprintf(text, sizeof(text), "LINE is:%gx+%gy+%g=0\n", charger.A, charger.B, charger.C);
        r.trace += text;
        double angle = std::fabs(std::atan2(charger.A, charger.B) - std::atan2(black.A, black.B));
        angle = angle >= PI ? angle - 2.0 * PI : angle < -PI ? angle + 2.0 * PI : angle;
        if (angle < -PI / 2) {
            angle += PI;
        } else if (angle > PI / 2) {
            angle -= PI;
        }
        Print(r.trace, "2 line angle:%g\n", angle);
        int hits = 0;
        for (const simplepoint &p : dark) {
            const double d = DistToLine(p, charger.A, charger.B, charger.C);
            if (d >= 8.0 && d < 24.0) {
                ++hits;
            }
        }
        if (!dark.empty()) {
            const double length = Dist(point(s1L), point(fin));
            Print(r.trace, "Charger Length:%g\n", length);
            const double ratio = static_cast<double>(hits) / static_cast<double>(dark.size());
            const bool long_enough = length >= 160.0 && length <= 230.0;
            if (ratio >= 0.7 && long_enough) {
                r.score = ratio;
            }
            Print(r.trace, "Score:%g\n", ratio);
            tried.ratio = ratio;
            tried.length = length;
            note(ratio < 0.7   ? DockRule::low_ratio
                 : long_enough ? DockRule::qualified
                               : DockRule::length);
        } else {
            note(DockRule::no_dark_points);
        }
        ++index;
    }
    return r;
}

} // namespace previous

std::string Describe(const DockCandidate &c) {
    std::ostringstream out;
    out << c.strip1_first << ".." << c.strip1_last << " " << c.strip2_first << ".." << c.strip2_last
        << " to " << c.window_last << " ratio " << c.ratio << " length " << c.length << " rule "
        << static_cast<int>(c.rule);
    return out.str();
}

// The detector's last search against the previous search over the same scans: trace (between
// what comes before and after the search), score and every candidate's record.
void ExpectSameAsPrevious(const std::string &trace, const std::string &before,
                          const std::vector<DockCandidate> &got) {
    const previous::Result want = previous::Search(detector.scans);
    EXPECT_EQ(trace, before + want.trace + TRACE_END);
    EXPECT_EQ(get_score(), want.score);
    ASSERT_EQ(got.size(), want.candidates.size()) << want.trace;
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(Describe(got[k]), Describe(want.candidates[k])) << "candidate " << k;
        EXPECT_EQ(got[k].ratio, want.candidates[k].ratio) << "candidate " << k;
        EXPECT_EQ(got[k].length, want.candidates[k].length) << "candidate " << k;
    }
}

// Puts the readings into the work record in the order the detector lists them (the first at
// the highest index) and evaluates them.
Outcome Evaluate(const std::vector<Reading> &order) {
    const int n = static_cast<int>(order.size());
    pData->nb_points = n;
    for (int k = 0; k < n; ++k) {
        const int i = n - 1 - k;
        pData->range[i] = order[k].l;
        pData->bearing[i] = order[k].theta;
        pData->intensity[i] = order[k].strength;
        pData->value[i] = 0;
        pData->x[i] = order[k].l * std::cos(order[k].theta);
        pData->y[i] = order[k].l * std::sin(order[k].theta);
    }
    std::vector<DockCandidate> tried;
    detector.candidates = &tried;
    testing::internal::CaptureStdout();
    detector.execute();
    const Outcome o = {get_score(), testing::internal::GetCapturedStdout()};
    detector.candidates = nullptr;
    ExpectSameAsPrevious(o.trace, "", tried);
    return o;
}

Outcome EvaluateTurn(const std::vector<lds_room::Reading> &turn) {
    lds_room::StoreTurn(turn, &playerLaserDevice);
    std::vector<DockCandidate> tried;
    detector.candidates = &tried;
    testing::internal::CaptureStdout();
    bit_laser_callback();
    const Outcome o = {get_score(), testing::internal::GetCapturedStdout()};
    detector.candidates = nullptr;
    ExpectSameAsPrevious(o.trace, "Enter callback\n", tried);
    return o;
}

std::vector<std::string> LinesStartingWith(const std::string &trace, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A dock pattern laid out on the x axis (bearing 0, exact coordinates), with dark points
// beside the axis at exact offsets, between stretches of far wall.
struct AxisTurn {
    std::vector<Reading> lead;   // readings just before the first strip
    std::vector<double> strip1;  // x of each reflective reading
    std::vector<double> offsets; // gap readings at y == offset, x ~ 0
    std::vector<double> gap;     // gap readings on the axis, after those beside it
    std::vector<double> strip2;
    std::vector<double> stretch; // dark stretch on the axis; the far wall follows
};

std::vector<Reading> Build(const AxisTurn &t) {
    std::vector<Reading> order(4, {FAR_MM, 0.0, WALL});
    order.insert(order.end(), t.lead.begin(), t.lead.end());
    for (double x : t.strip1) {
        order.push_back({x, 0.0, STRIP});
    }
    for (double y : t.offsets) {
        order.push_back({y, UP, DARK});
    }
    for (double x : t.gap) {
        order.push_back({x, 0.0, DARK});
    }
    for (double x : t.strip2) {
        order.push_back({x, 0.0, STRIP});
    }
    for (double x : t.stretch) {
        order.push_back({x, 0.0, DARK});
    }
    order.insert(order.end(), 4, {FAR_MM, 0.0, WALL});
    return order;
}

TEST(Reflectivity, ClassFollowsStrengthAndDistance) {
    struct Case {
        double l;
        double strength;
        efficiency eff;
    } cases[] = {
        {500.0, 900.0, efficiency::high},    {501.0, 999.0, efficiency::normal},
        {501.0, 1000.0, efficiency::high},   {800.0, 1000.0, efficiency::high},
        {801.0, 4000.0, efficiency::normal}, {0.0, 4000.0, efficiency::high},
        {4.0, 10.0, efficiency::normal},     {5.0, 10.0, efficiency::low},
        {300.0, 50.0, efficiency::low},      {300.0, 51.0, efficiency::normal},
        {1000.0, 0.0, efficiency::low},      {1001.0, 0.0, efficiency::normal},
    };
    newDetector d;
    for (const Case &c : cases) {
        const BinaryScan b = d.judgePattern({c.l, 0.25, c.strength, true});
        EXPECT_EQ(b.eff, c.eff) << c.l << " mm, strength " << c.strength;
        EXPECT_EQ(b.l, c.l);
        EXPECT_EQ(b.theta, 0.25);
    }
    EXPECT_EQ(d.judgePattern({300.0, 0.0, 4000.0, false}).eff, efficiency::normal);

    const std::vector<BinaryScan> all =
        d.BinaryChanger({{300.0, 0.1, 4000.0, true}, {300.0, 0.2, 10.0, true}});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].eff, efficiency::high);
    EXPECT_EQ(all[1].eff, efficiency::low);
    EXPECT_EQ(all[1].theta, 0.2);
}

TEST(LineFit, BranchesOfTheFit) {
    struct Case {
        const char *what;
        std::vector<simplepoint> points;
        simpleLine line;
    } cases[] = {
        {"within 3 mm of one x, rising steeply",
         {{500, 0}, {502, 50}, {498, 100}, {501, 150}},
         {1, 0, -500.25}},
        {"within 3 mm of one y", {{0, 20}, {40, 22}, {80, 19}, {120, 21}}, {0, 1, -20.5}},
        {"along y = 2x + 5", {{0, 5}, {10, 25}, {20, 45}, {30, 65}, {40, 85}}, {2, -1, 5}},
        {"slope 100 is still a slope", {{0, 0}, {10, 1000}, {20, 2000}}, {100, -1, 0}},
        {"slope 150 counts as vertical", {{0, 0}, {10, 1500}, {20, 3000}}, {1, 0, -10}},
        {"slope -150 counts as vertical", {{0, 0}, {10, -1500}, {20, -3000}}, {1, 0, -10}},
    };
    newDetector d;
    for (const Case &c : cases) {
        simpleLine got = {9, 9, 9};
        d.GenerateLine(c.points, got.A, got.B, got.C);
        EXPECT_DOUBLE_EQ(got.A, c.line.A) << c.what;
        EXPECT_DOUBLE_EQ(got.B, c.line.B) << c.what;
        EXPECT_NEAR(got.C, c.line.C, 1e-9) << c.what;
    }

    // No points: a vertical line through an undefined mean.
    simpleLine empty = {9, 9, 9};
    d.GenerateLine({}, empty.A, empty.B, empty.C);
    EXPECT_EQ(empty.A, 1.0);
    EXPECT_EQ(empty.B, 0.0);
    EXPECT_TRUE(std::isnan(empty.C));
}

TEST(Geometry, DistancesAndWrapping) {
    newDetector d;
    EXPECT_DOUBLE_EQ(d.DisBtwPoints({1, 2}, {4, 6}), 5.0);
    EXPECT_DOUBLE_EQ(d.DisBtwPointAndLine({3, 4}, 2, -1, 5), 7.0 / std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(d.DisBtwPointAndLine({3, 4}, 0, 0, 10), 7.0);

    const simplepoint p = d.ScanToPoint({200.0, UP, 0.0, true});
    EXPECT_NEAR(p.x, 0.0, 1e-9);
    EXPECT_EQ(p.y, 200.0);

    struct {
        int index, size, want;
    } indices[] = {{5, 10, 5}, {10, 10, 0}, {-1, 10, 9}, {59, 10, 9}, {52, 3, 1}, {-11, 10, 9}};
    for (const auto &c : indices) {
        EXPECT_EQ(d.regularIndex(c.index, c.size), c.want) << c.index << " of " << c.size;
    }

    EXPECT_DOUBLE_EQ(d.regularAngle(PI), -PI);
    EXPECT_DOUBLE_EQ(d.regularAngle(-PI), -PI);
    EXPECT_DOUBLE_EQ(d.regularAngle(-PI - 0.5), PI - 0.5);
    EXPECT_DOUBLE_EQ(d.regularAngle(1.0), 1.0);
}

// The copy out of the scan record: units, flag bits, unusable readings, order of the scans.
TEST(TurnCopy, UnitsFlagsAndUsableReadings) {
    laser_t &t = playerLaserDevice;
    for (unsigned i = 0; i < LASER_SCAN_COUNT; ++i) {
        t.angles[i] = lds_room::IndexBearing(static_cast<int>(i));
        t.ranges[i] = 6.0; // out of range, never usable
        t.intensity[i] = 500;
    }
    t.ranges[10] = 0.3;
    t.intensity[10] = LDS_FLAG_FILTER | 900;
    t.ranges[20] = 0.0; // marked invalid by the link, strength calibrated for distance 0
    t.intensity[20] = LDS_FLAG_INVALID | 4000;
    t.ranges[30] = 0.4;
    t.intensity[30] = -5;
    t.ranges[40] = 5.999;
    t.intensity[40] = SPEED_WARNING | LDS_FLAG_WARNING | 100;

    testing::internal::CaptureStdout();
    bit_laser_callback();
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace.rfind("Enter callback\n", 0), 0u) << trace;

    EXPECT_EQ(pData->nb_points, 360);
    EXPECT_EQ(pData->intensity[10], 900.0);
    EXPECT_NEAR(pData->range[10], 300.0, 1e-9);
    EXPECT_NEAR(pData->x[10], 300.0 * std::cos(t.angles[10]), 1e-9);
    EXPECT_NEAR(pData->y[10], 300.0 * std::sin(t.angles[10]), 1e-9);
    EXPECT_EQ(pData->value[10], 0);
    EXPECT_EQ(pData->bearing[10], t.angles[10]);
    EXPECT_EQ(pData->intensity[20], 4000.0);
    EXPECT_EQ(pData->range[20], 0.0);
    EXPECT_EQ(pData->value[30], 65500);
    EXPECT_DOUBLE_EQ(pData->range[30], 2100000.0);
    EXPECT_EQ(pData->intensity[40], 100.0);

    // Falling degree order; 6000 mm and the negative word are left out.
    ASSERT_EQ(detector.scans.size(), 3u);
    EXPECT_NEAR(detector.scans[0].l, 5999.0, 1e-9);
    EXPECT_EQ(detector.scans[1].l, 0.0);
    EXPECT_NEAR(detector.scans[2].l, 300.0, 1e-9);
    ASSERT_EQ(detector.bScans.size(), 3u);
    EXPECT_EQ(detector.bScans[0].eff, efficiency::normal);
    EXPECT_EQ(detector.bScans[1].eff, efficiency::high);
    EXPECT_EQ(detector.bScans[2].eff, efficiency::high);
}

TEST(TurnCopy, NothingUsableLeavesOnlyTheFrameOfTheTrace) {
    for (unsigned i = 0; i < LASER_SCAN_COUNT; ++i) {
        playerLaserDevice.angles[i] = 0.0;
        playerLaserDevice.ranges[i] = 6.0;
        playerLaserDevice.intensity[i] = 4000;
    }
    testing::internal::CaptureStdout();
    bit_laser_callback();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Enter callback\n") + TRACE_END);
    EXPECT_TRUE(detector.scans.empty());
    EXPECT_EQ(get_score(), 0.0);
}

// Acceptance of the strip and gap widths, seen as the candidate reaching its line fit.
TEST(Pattern, WidthWindows) {
    struct Case {
        double w1, g, w2;
        bool accepted;
    } cases[] = {
        {30.0, 10, 20, false}, {30.5, 10, 20, true}, {69.5, 10, 20, true},
        {70.0, 10, 20, false}, {40, 64.5, 20, true}, {40, 65.0, 20, false},
        {40, 10, 70.0, false}, {40, 10, 69.5, true}, {40, 10, 10.0, true},
    };
    for (const Case &c : cases) {
        const double s1R = 400.0 - c.w1;
        const double s2L = s1R - c.g - 5.0;
        const Outcome o = Evaluate(
            Build({.strip1 = {400.0, s1R}, .gap = {s1R - c.g}, .strip2 = {s2L, s2L - c.w2}}));
        EXPECT_EQ(LinesStartingWith(o.trace, "LINE is:").size(), c.accepted ? 1u : 0u)
            << "w1 " << c.w1 << " g " << c.g << " w2 " << c.w2 << "\n"
            << o.trace;
    }
}

// A single dark point at a given offset from the strip line: the printed ratio is 1 for a hit.
TEST(Pattern, OffsetWindowOfDarkPoints) {
    struct Case {
        double offset;
        const char *score_line;
    } cases[] = {
        {7.5, "Score:0"}, {8.0, "Score:1"}, {16.0, "Score:1"}, {23.5, "Score:1"}, {24.0, "Score:0"},
    };
    for (const Case &c : cases) {
        const Outcome o =
            Evaluate(Build({.strip1 = {45.0, 5.0}, .offsets = {c.offset}, .strip2 = {10.0, 0.0}}));
        EXPECT_EQ(LinesStartingWith(o.trace, "Score:"), std::vector<std::string>{c.score_line})
            << "offset " << c.offset << "\n"
            << o.trace;
    }
}

// A candidate that passes every window: strips at x 400..360 and 250..230, `hits` dark readings
// 12 mm beside the strips' line, the `gap` and `stretch` readings on it. The far wall follows
// the stretch, so the pattern is 400 minus the last stretch x long.
AxisTurn Scored(int hits, std::vector<double> gap, std::vector<double> stretch) {
    return {.lead = {},
            .strip1 = {400.0, 360.0},
            .offsets = std::vector<double>(hits, 12.0),
            .gap = std::move(gap),
            .strip2 = {250.0, 230.0},
            .stretch = std::move(stretch)};
}

TEST(Pattern, RatioAndLengthDecideTheScore) {
    struct Case {
        const char *what;
        AxisTurn turn;
        double score;
    } cases[] = {
        {"length 230", Scored(9, {350}, {200, 170}), 0.75},
        {"length 230.01", Scored(9, {350}, {200, 169.99}), 0.0},
        {"dark stretch ends 60 mm from the second strip", Scored(9, {350}, {200, 170, 160}), 0.75},
        {"length 160", Scored(6, {350}, {240}), 0.75},
        {"length 159.5", Scored(6, {350}, {240.5}), 0.0},
        {"ratio exactly 0.7, length 200", Scored(7, {350}, {215, 200}), 0.7},
        {"ratio 0.6", Scored(6, {355, 350}, {215, 200}), 0.0},
    };
    for (const Case &c : cases) {
        const Outcome o = Evaluate(Build(c.turn));
        EXPECT_EQ(o.score, c.score) << c.what << "\n" << o.trace;
    }
}

// After a rejected candidate the search goes on a fixed step past the piece that failed, which
// decides whether a dock right behind a lookalike is seen.
TEST(Pattern, SearchResumesAfterTheFailedPiece) {
    struct Case {
        const char *what;
        std::vector<Reading> lead;
        double score;
    } cases[] = {
        {"lone reflective reading, one dark reading", {{480, 0, STRIP}, {470, 0, DARK}}, 0.75},
        {"second strip 70 mm, one dark reading",
         {{500, 0, STRIP},
          {460, 0, STRIP},
          {455, 0, DARK},
          {450, 0, STRIP},
          {380, 0, STRIP},
          {375, 0, DARK}},
         0.75},
        // The dock's first strip is the lookalike's second: its first reading is passed over
        // and the rest of the strip is too narrow.
        {"gap 65 mm", {{500, 0, STRIP}, {460, 0, STRIP}, {395, 0, DARK}}, 0.0},
    };
    for (const Case &c : cases) {
        AxisTurn turn = Scored(9, {350}, {200, 170});
        turn.lead = c.lead;
        const Outcome o = Evaluate(Build(turn));
        EXPECT_EQ(o.score, c.score) << c.what << "\n" << o.trace;
    }
}

TEST(Pattern, TraceOfAQualifyingCandidate) {
    const Outcome o = Evaluate(Build(Scored(9, {350}, {200, 170})));
    EXPECT_EQ(o.trace.rfind("FOUND HIGHLIGHT @0\nLINE is:0x+1y+-0=0\n2 line angle:", 0), 0u)
        << o.trace;
    EXPECT_EQ(LinesStartingWith(o.trace, "Charger Length:"),
              std::vector<std::string>{"Charger Length:230"});
    EXPECT_EQ(LinesStartingWith(o.trace, "Score:"), std::vector<std::string>{"Score:0.75"});
    EXPECT_EQ(LinesStartingWith(o.trace, "FOUND HIGHLIGHT @").size(), 3u);
    const std::string end = TRACE_END;
    ASSERT_GE(o.trace.size(), end.size());
    EXPECT_EQ(o.trace.substr(o.trace.size() - end.size()), end);
}

// The same pattern wherever the turn starts, including across its end.
TEST(Pattern, WrapsAroundTheEndOfTheTurn) {
    const std::vector<Reading> order = Build(Scored(9, {350}, {200, 170}));
    for (size_t r = 0; r < order.size(); ++r) {
        std::vector<Reading> rotated = order;
        std::rotate(rotated.begin(), rotated.begin() + r, rotated.end());
        EXPECT_EQ(Evaluate(rotated).score, 0.75) << "rotated by " << r;
    }
}

TEST(Pattern, LaterQualifyingCandidateWinsAndFailingOneKeepsTheScore) {
    std::vector<Reading> two = Build(Scored(9, {350}, {200, 170}));          // 0.75
    const std::vector<Reading> second = Build(Scored(7, {350}, {215, 200})); // 0.7
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(Evaluate(two).score, 0.7);

    std::vector<Reading> then_failing = Build(Scored(9, {350}, {200, 170}));
    const std::vector<Reading> failing = Build(Scored(6, {355, 350}, {215, 200}));
    then_failing.insert(then_failing.end(), failing.begin(), failing.end());
    EXPECT_EQ(Evaluate(then_failing).score, 0.75);
}

// Turns with fewer usable readings than the search's overrun: every index stays in the turn.
TEST(Pattern, TinyTurnsStayInsideTheScan) {
    EXPECT_EQ(Evaluate({}).trace, TRACE_END);
    EXPECT_EQ(Evaluate({{100, 0, STRIP}}).score, 0.0);

    // Two strips' worth of reflective readings and nothing else: the searches reach their
    // limit, no dark point is left, and the candidate ends without a length.
    const Outcome all_high = Evaluate({{100, 0, STRIP}, {150, 0, STRIP}});
    EXPECT_FALSE(LinesStartingWith(all_high.trace, "BLACK POINTS COLLECTION IS EMPTY").empty())
        << all_high.trace;
    EXPECT_TRUE(LinesStartingWith(all_high.trace, "Charger Length:").empty());
    EXPECT_EQ(LinesStartingWith(all_high.trace, "2 line angle:"),
              std::vector<std::string>{"2 line angle:1.5708"});
    EXPECT_EQ(all_high.score, 0.0);

    // The dark stretch never meets an edge and runs on for many turns of three readings; it
    // ends at index N + 50, which is reading 2 again (20 mm from the first strip reading).
    const Outcome looping = Evaluate({{100, 0, STRIP}, {140, 0, STRIP}, {120, 0, WALL}});
    EXPECT_EQ(LinesStartingWith(looping.trace, "Charger Length:"),
              std::vector<std::string>{"Charger Length:20"})
        << looping.trace;
    EXPECT_EQ(looping.score, 0.0);
}

// Whole turns of a modelled room: 4 m by 3 m, the dock's face 0.5 m away.
lds_room::Room RoomWith(void (*add)(lds_room::Room &)) {
    lds_room::Room room;
    lds_room::AddWalls(room, 1500, 2500, 1200, 1800);
    if (add != nullptr) {
        add(room);
    }
    return room;
}

TEST(RoomTurn, DockIsFoundFromAnySide) {
    struct Case {
        double bearing;
        double yaw;
    } cases[] = {{0.0, 0.0},     {1.0, 0.0}, {-2.0, 0.0}, {PI, 0.0},
                 {-PI / 2, 0.0}, {0.0, 0.3}, {0.7, -0.3}};
    for (const Case &c : cases) {
        lds_room::Room room = RoomWith(nullptr);
        lds_room::AddDock(room, 500, c.bearing, {}, c.yaw);
        const Outcome o = EvaluateTurn(lds_room::Turn(room));
        EXPECT_GT(o.score, 0.7) << "bearing " << c.bearing << " yaw " << c.yaw << "\n" << o.trace;
    }
}

// Range noise of 2 mm (one sigma). Squarely in front the strips' line is taken as vertical
// only while their spread stays within 3 mm, so noise much beyond this loses the dock there.
TEST(RoomTurn, FoundWithRangeNoise) {
    for (double bearing : {0.0, 0.4}) {
        lds_room::Room room = RoomWith(nullptr);
        lds_room::AddDock(room, 500, bearing);
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            const Outcome o = EvaluateTurn(lds_room::Turn(room, {.sigma_mm = 2.0, .seed = seed}));
            EXPECT_GT(o.score, 0.7) << "bearing " << bearing << " seed " << seed << "\n" << o.trace;
        }
    }
}

TEST(RoomTurn, CoverFlagsDoNotHideTheDock) {
    lds_room::Room room = RoomWith([](lds_room::Room &r) { lds_room::AddDock(r, 500, 0.0); });
    lds_room::StoreTurn(lds_room::Turn(room), &playerLaserDevice);
    for (int &word : playerLaserDevice.intensity) {
        word |= LDS_FLAG_FILTER | SPEED_WARNING;
    }
    testing::internal::CaptureStdout();
    bit_laser_callback();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(get_score(), 0.7);
}

TEST(RoomTurn, LookalikesAreNotTheDock) {
    struct Case {
        const char *what;
        void (*add)(lds_room::Room &);
    } cases[] = {
        {"empty room", nullptr},
        {"one reflective strip",
         [](lds_room::Room &r) { lds_room::AddPatch(r, 500, 0.0, 60, 3000); }},
        {"dark surfaces flush with the strips",
         [](lds_room::Room &r) { lds_room::AddDock(r, 500, 0.0, {.setback = 0.0}); }},
        {"dark surfaces 30 mm back",
         [](lds_room::Room &r) { lds_room::AddDock(r, 500, 0.0, {.setback = 30.0}); }},
        {"strips too narrow",
         [](lds_room::Room &r) {
             lds_room::AddDock(r, 500, 0.0, {.strip1 = 25.0, .strip2 = 25.0});
         }},
        {"dock beyond 0.8 m", [](lds_room::Room &r) { lds_room::AddDock(r, 900, 0.0); }},
    };
    for (const Case &c : cases) {
        const Outcome o = EvaluateTurn(lds_room::Turn(RoomWith(c.add)));
        EXPECT_EQ(o.score, 0.0) << c.what << "\n" << o.trace;
    }
}

// A turn without the dock clears the score of the turn before, and a room without any
// reflective reading traces nothing but the frame.
TEST(RoomTurn, EachTurnStartsFromNoDock) {
    lds_room::Room dock = RoomWith([](lds_room::Room &r) { lds_room::AddDock(r, 500, 0.0); });
    EXPECT_GT(EvaluateTurn(lds_room::Turn(dock)).score, 0.7);

    const Outcome empty = EvaluateTurn(lds_room::Turn(RoomWith(nullptr)));
    EXPECT_EQ(empty.score, 0.0);
    EXPECT_EQ(empty.trace, std::string("Enter callback\n") + TRACE_END);
}

} // namespace

// Every test above compares each evaluation with the previous search as well; the turns below
// are there for that comparison alone: the searches' limits, the dock at the edges of its
// windows and across the start of the turn, and seeded random turns.
TEST(SameAsPrevious, TurnsAtTheSearchLimits) {
    EvaluateTurn(lds_room::CoveredSensorTurn());
    EvaluateTurn(lds_room::EveryReadingACandidateTurn());
    for (double range : {20.0, 60.0, 200.0, 450.0, 800.0}) {
        for (int stripe : {1, 4, 15, 40}) {
            for (int dark : {1, 5, 12}) {
                EvaluateTurn(lds_room::StripedRingTurn(range, stripe, dark));
            }
        }
    }
}

TEST(SameAsPrevious, DockAtTheEdgesOfItsWindows) {
    struct Case {
        double distance, bearing, yaw;
        lds_room::DockFace face;
    } cases[] = {
        {150, 0.0, 0.0, {}},
        {800, 0.0, 0.0, {}},
        {500, PI - 0.05, 0.0, {}}, // across the end of the turn
        {500, -PI + 0.1, 0.4, {}},
        {300, 1.0, -0.5, {}},
        {400, 0.0, 0.0, {.strip1 = 31.0}},
        {400, 0.0, 0.0, {.strip1 = 69.0}},
        {400, 0.0, 0.0, {.gap = 64.0}},
        {400, 0.0, 0.0, {.strip2 = 69.0}},
        {400, 0.0, 0.0, {.setback = 8.0}},
        {400, 0.0, 0.0, {.setback = 24.0}},
        {250, 0.0, 0.0, {.dark = 100.0}},
    };
    for (const Case &c : cases) {
        lds_room::Room room = RoomWith(nullptr);
        lds_room::AddDock(room, c.distance, c.bearing, c.face, c.yaw);
        EvaluateTurn(lds_room::Turn(room));
        for (uint32_t seed = 1; seed <= 5; ++seed) {
            EvaluateTurn(lds_room::Turn(room, {.sigma_mm = 3.0, .seed = seed}));
        }
    }
}

// Random pieces of one class at one range each, in turns of any size: reflective, dark or
// neither, near (down to the invalid range 0) or far, down to single readings.
std::vector<Reading> RandomTurn(std::mt19937 &rng, int readings) {
    std::uniform_int_distribution<int> piece(1, 30);
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_real_distribution<double> range(0.0, 900.0);
    std::uniform_real_distribution<double> jitter(-2.0, 2.0);
    std::vector<Reading> order;
    while (static_cast<int>(order.size()) < readings) {
        const int k = kind(rng);
        const double strength = k <= 1 ? STRIP : k == 2 ? DARK : WALL;
        const double l = k == 3 && piece(rng) < 5 ? 0.0 : range(rng);
        for (int i = piece(rng); i > 0 && static_cast<int>(order.size()) < readings; --i) {
            const double theta = PI - 2.0 * PI * static_cast<double>(order.size()) / readings;
            order.push_back({std::max(0.0, l + jitter(rng)), theta, strength});
        }
    }
    return order;
}

TEST(SameAsPrevious, RandomTurns) {
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> small(1, 70);
    for (int turn = 0; turn < 300; ++turn) {
        Evaluate(RandomTurn(rng, turn % 3 == 0 ? small(rng) : 360));
    }
    // Every reading reflective, all within reach of one another.
    std::uniform_real_distribution<double> near(0.0, 60.0);
    for (int turn = 0; turn < 20; ++turn) {
        std::vector<Reading> order;
        for (int i = 0; i < 360; ++i) {
            order.push_back({near(rng), PI - i * PI / 180.0, STRIP});
        }
        Evaluate(order);
    }
}

// The trace's numbers are written without printf; the text must be printf's "%g".
TEST(Trace, NumbersAsPrintfWritesThem) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.5,
                                  999999.5,
                                  9999995,
                                  123456.5,
                                  1e-4,
                                  9.99999e-5,
                                  1e-5,
                                  1e15,
                                  1e16,
                                  1e22,
                                  1e23,
                                  5e-324,
                                  1e308,
                                  -2.5e-7,
                                  100000,
                                  999999,
                                  1000000,
                                  0.1,
                                  1.0 / 3.0,
                                  229.99999,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mm(-3000.0, 3000.0);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = rng();
        double any;
        std::memcpy(&any, &bits, sizeof(any));
        values.push_back(any);
        values.push_back(mm(rng));
        values.push_back(std::round(mm(rng) * 1e4) / 1e4);
    }
    for (double v : values) {
        char want[64];
        snprintf(want, sizeof(want), "%g", v);
        char got[PRINTF_G_MAX + 1];
        *FormatPrintfG(got, v) = '\0';
        EXPECT_STREQ(got, want);
    }
}
