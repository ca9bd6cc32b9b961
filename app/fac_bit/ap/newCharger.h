#pragma once
// Charging-dock detector. The dock's face shows the laser a reflective strip, a dark gap, a
// second strip and a dark stretch, the dark surfaces set back from the strips. Each evaluated
// turn is copied out of the scan record, every reading is classed high, normal or low by its
// calibrated strength and distance, and the turn is searched for that sequence; the score is
// the share of dark points lying at the dock's set-back from the line through the strips.
// Everything runs on the dock test's thread, so nothing here is locked. The search traces its
// candidates on standard output.

#include "fac_bit/ap/libplayerc++/LaserProxy.h"

#include <cstddef>
#include <vector>

constexpr int LASER_DATA_CAPACITY = 1024;
// Work-record value of a reading whose intensity word is negative.
constexpr int LASER_VALUE_UNUSABLE = 65500;

// One turn in the detector's units: millimetres and radians.
struct ts_scan_t {
    double x[LASER_DATA_CAPACITY];
    double y[LASER_DATA_CAPACITY];
    int value[LASER_DATA_CAPACITY];
    double range[LASER_DATA_CAPACITY];
    double bearing[LASER_DATA_CAPACITY];
    double intensity[LASER_DATA_CAPACITY]; // strength without the flag bits
    int nb_points;
};
using LaserData = ts_scan_t;

// One usable reading.
struct scan {
    double l;     // mm
    double theta; // radians
    double strength;
    bool valid;
};

enum class efficiency { low = 0, normal = 1, high = 2 };

struct BinaryScan {
    efficiency eff;
    double l;
    double theta;
};

struct simplepoint {
    double x;
    double y;
};

// A * x + B * y + C = 0
struct simpleLine {
    double A;
    double B;
    double C;
};

// How the search left one candidate: the rule that dropped it, or qualified.
enum class DockRule {
    strip1_width,   // first strip too narrow or too wide
    gap_too_wide,   // dark gap between the strips
    strip2_width,   // second strip too wide
    no_dark_points, // nothing dark behind the strips to measure
    low_ratio,      // too few dark points at the dock's set-back
    length,         // the whole face too short or too long
    qualified,
};

// One candidate the search tried. Positions index scans and may run past its end (take them
// modulo its size); -1 where the search did not get that far. The window is the stretch from
// the first strip's start to window_last that the set-back was measured over.
struct DockCandidate {
    int strip1_first = -1;
    int strip1_last = -1;
    int strip2_first = -1;
    int strip2_last = -1;
    int window_last = -1;
    double ratio = 0.0;  // share of dark points at the set-back
    double length = 0.0; // mm, strip start to window end
    DockRule rule = DockRule::strip1_width;
};

// The limits the search holds a candidate to, for the pictures that explain its verdicts.
struct DockLimits {
    double strip1_min_mm;  // the first strip must be wider than this
    double strip1_max_mm;  // and narrower than this
    double gap_max_mm;     // the gap narrower than this
    double strip2_max_mm;  // the second strip narrower than this
    double setback_min_mm; // a dark point counts from this far behind the strips' line
    double setback_max_mm; // up to (not including) this far
    double length_min_mm;  // the face, first strip to the end of the dark stretch
    double length_max_mm;
    double min_ratio; // share of the dark points that must count
};
extern const DockLimits dock_limits;

class newDetector {
  public:
    // OnLaserData on pData, then the pattern search.
    void execute();

    void OnLaserData(const ts_scan_t *data);
    std::vector<BinaryScan> BinaryChanger(const std::vector<scan> &in);
    BinaryScan judgePattern(const scan &s);
    bool IsHigh(double strength, double distance);
    bool IsLow(double strength, double distance);

    // Sets the process-wide score; always returns false.
    bool JudgePatternUniversal2();
    void GenerateLine(const std::vector<simplepoint> &points, double &A, double &B, double &C);
    double DisBtwPoints(simplepoint a, simplepoint b);
    double DisBtwPointAndLine(simplepoint p, const double &A, const double &B, const double &C);
    simplepoint ScanToPoint(const scan &s);
    // Brings index into [0, size).
    int regularIndex(int index, int size);
    // One step of 2 pi towards [-pi, pi).
    double regularAngle(double angle);

    std::vector<scan> scans;        // usable readings, falling degree order
    std::vector<BinaryScan> bScans; // their classes, same order
    // When set, every candidate of the next searches is appended here (for drawing a turn).
    std::vector<DockCandidate> *candidates = nullptr;

  private:
    struct Strips;
    // Dark points are tested against a candidate's line box by box first: a box of
    // neighbours lying wholly inside or outside the window needs no look at its points.
    struct DarkBox {
        double x_mid, y_mid, x_half, y_half;
        int first, last;
    };
    void Unroll();
    bool FindStrips(int s1R, Strips &run);
    int EvaluateBlock(int first, int count, const Strips &run);
    int CountHits(const simpleLine &line, const Strips &run);
    // Room for n more characters at the trace's end; TraceUpTo takes what was written there.
    char *TraceRoom(size_t n);
    void TraceUpTo(char *end);

    // The turn laid out once for the search: positions 0 .. n + overrun, each a copy of the
    // scan it wraps to, so that no walk takes a remainder. next_high[j] / next_other[j]: the
    // first position from j on that is (is not) high, or the search's limit.
    std::vector<simplepoint> points_;
    std::vector<double> ranges_;
    std::vector<int> next_high_;
    std::vector<int> next_other_;
    std::vector<simplepoint> dark_;
    std::vector<DarkBox> dark_boxes_;
    std::vector<char> trace_; // one write per turn
    size_t trace_length_ = 0;
};

// The turn that the dock test fills, the adapter bound to it, the detector's work record and
// the detector itself; all live for the whole process.
extern laser_t playerLaserDevice;
extern LaserProxy *pLaserProxy;
extern ts_scan_t *pData;
extern newDetector detector;

// Writes v as printf's "%g" does, at most PRINTF_G_MAX characters; returns the end.
constexpr size_t PRINTF_G_MAX = 32;
char *FormatPrintfG(char *out, double v);

// Copies the turn behind proxy into pData and evaluates it.
void laser_callback(LaserProxy *proxy);
// Clears the score and evaluates playerLaserDevice.
void bit_laser_callback();
// Score of the last evaluated turn: the hit ratio of the last candidate that qualified, else 0.
double get_score();
