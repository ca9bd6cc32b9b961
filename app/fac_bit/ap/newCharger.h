#pragma once
// Charging-dock detector. The dock's face shows the laser a reflective strip, a dark gap, a
// second strip and a dark stretch, the dark surfaces set back from the strips. Each evaluated
// turn is copied out of the scan record, every reading is classed high, normal or low by its
// calibrated strength and distance, and the turn is searched for that sequence; the score is
// the share of dark points lying at the dock's set-back from the line through the strips.
// Everything runs on the dock test's thread, so nothing here is locked. The search traces its
// candidates on standard output.

#include "fac_bit/ap/libplayerc++/LaserProxy.h"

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
};

// The turn that the dock test fills, the adapter bound to it, the detector's work record and
// the detector itself; all live for the whole process.
extern laser_t playerLaserDevice;
extern LaserProxy *pLaserProxy;
extern ts_scan_t *pData;
extern newDetector detector;

// Copies the turn behind proxy into pData and evaluates it.
void laser_callback(LaserProxy *proxy);
// Clears the score and evaluates playerLaserDevice.
void bit_laser_callback();
// Score of the last evaluated turn: the hit ratio of the last candidate that qualified, else 0.
double get_score();
