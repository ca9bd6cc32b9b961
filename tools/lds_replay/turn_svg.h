#pragma once
// A picture of one evaluated laser turn, to see why the dock was or was not found: the room,
// and a view zoomed on the dock or the candidate the search got furthest with; the readings the
// detector used, coloured by reflectivity class and drawn above the rest; every candidate the
// search tried (its strips, the gap or the stretch it measured), numbered where it lies; the
// candidate that gave the result marked; below, each candidate's measures and the limit it broke.
//
// Each view is an <svg> of its own (svg#room, svg#zoom) in the sensor frame in millimetres (x
// ahead, y to the left), drawn inside a group flipped so that left is up; the elements a reader
// looks for:
//   circle.high / .normal / .low    a reading (in each view that holds it)
//   g.candidate[data-rule]          in svg#zoom, a candidate: line.strip (each strip, first to
//                                   last point), line.gap (a gap too wide), polyline.window
//                                   (first strip to the end of the dark points)
//   text.number                     a candidate's number; text.result-number the result's
//   circle#dock[data-distance data-bearing data-score]   the found dock's face centre
//   line#scale[data-mm], line#zoom-scale[data-mm]        the scale bars
//   text.reason                     one candidate's verdict

#include "fac_bit/ap/newCharger.h"

#include <string>
#include <vector>

struct TurnHeader {
    int turn = 0;
    int rpm = 0;
    double score = 0.0;
};

// Name of a rule as the drawing's candidate groups carry it ("gap too wide").
const char *dock_rule_text(DockRule rule);

// The drawing of the turn the detector last evaluated (its scans and bScans) with the
// candidates its search recorded.
std::string turn_svg(const TurnHeader &header, const newDetector &seen,
                     const std::vector<DockCandidate> &candidates);
