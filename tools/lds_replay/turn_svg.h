#pragma once
// A picture of one evaluated laser turn, to see why the dock was or was not found: the readings
// the detector used in the sensor's frame, coloured by reflectivity class, every candidate the
// search tried (its strips, the window it measured, the rule that dropped it) and the found dock.
//
// Coordinates are the sensor frame in millimetres (x ahead, y to the left), drawn inside one
// group flipped so that left is up; the elements a reader looks for:
//   circle.high / .normal / .low    a reading
//   g.candidate[data-rule]          a candidate; inside it line.strip (each strip, first to
//                                   last point) and polyline.window (the measured stretch)
//   circle#dock[data-distance data-bearing data-score]   the found dock's face centre
//   line#scale[data-mm]             the scale bar

#include "fac_bit/ap/newCharger.h"

#include <string>
#include <vector>

struct TurnHeader {
    int turn = 0;
    int rpm = 0;
    double score = 0.0;
};

// Name of a rule as the drawing shows it ("gap too wide").
const char *dock_rule_text(DockRule rule);

// The drawing of the turn the detector last evaluated (its scans and bScans) with the
// candidates its search recorded.
std::string turn_svg(const TurnHeader &header, const newDetector &seen,
                     const std::vector<DockCandidate> &candidates);
