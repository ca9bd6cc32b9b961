#include "turn_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>

namespace {

constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;
// The room view reaches the farthest reading, rounded up to this many mm, and never less.
constexpr double VIEW_STEP_MM = 500.0;
constexpr double VIEW_MIN_MM = 1000.0;
// The zoomed view: around the candidate it is centred on, at least this half width, with this
// margin beyond the candidate.
constexpr double ZOOM_MIN_HALF_MM = 200.0;
constexpr double ZOOM_MARGIN_MM = 80.0;
// One view is a square of this many pixels; the legend runs below both, in pixels too.
constexpr int PANEL_PX = 700;
constexpr double LEGEND_FONT_PX = 14.0;
constexpr double LEGEND_LINE_PX = 20.0;
// Sizes inside a view as shares of its half width, so that they look the same in both views.
constexpr double DOT_SHARE = 0.006;
constexpr double FONT_SHARE = 0.045;
constexpr double LINE_SHARE = 0.004;
// Scale bars to choose from: the longest one not over a quarter of the view.
constexpr double SCALE_BARS_MM[] = {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0};
constexpr double PERCENT = 100.0;

const char *class_name(efficiency e) {
    switch (e) {
    case efficiency::high:
        return "high";
    case efficiency::low:
        return "low";
    case efficiency::normal:
        break;
    }
    return "normal";
}

void append(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, args);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(args);
}

// How far along the search a rule lies: the candidate that got furthest is the one to look at
// when none qualified.
int progress(DockRule rule) {
    switch (rule) {
    case DockRule::strip1_width:
        return 0;
    case DockRule::gap_too_wide:
        return 1;
    case DockRule::strip2_width:
        return 2;
    case DockRule::no_dark_points:
        return 3;
    case DockRule::low_ratio:
        return 4;
    case DockRule::length:
        return 5;
    case DockRule::qualified:
        break;
    }
    return 6;
}

struct Box {
    double cx = 0.0;
    double cy = 0.0;
    double half = VIEW_MIN_MM;
    bool holds(simplepoint q) const {
        return std::fabs(q.x - cx) <= half && std::fabs(q.y - cy) <= half;
    }
};

// The turn as the detector saw it, with the candidates its search recorded.
class Turn {
  public:
    Turn(const newDetector &seen, const std::vector<DockCandidate> &candidates)
        : detector_(seen), candidates_(candidates),
          size_(std::min(seen.scans.size(), seen.bScans.size())) {
        double reach = 0.0;
        for (const scan &s : seen.scans) {
            reach = std::max(reach, s.l);
        }
        room_.half = std::max(VIEW_MIN_MM, std::ceil(reach / VIEW_STEP_MM) * VIEW_STEP_MM);
        if (size_ == 0) {
            return;
        }
        // The score is the last candidate that qualified.
        for (size_t k = 0; k < candidates.size(); ++k) {
            if (candidates[k].rule == DockRule::qualified) {
                result_ = static_cast<int>(k);
            }
        }
        // The view is centred on the result, else on the candidate that got furthest, among
        // those as far on the one with the most candidates close by.
        int focus = result_;
        auto rank = [&](size_t k) {
            int close_by = 0;
            const simplepoint q = at(candidates[k].strip1_first);
            for (const DockCandidate &other : candidates) {
                const simplepoint o = at(other.strip1_first);
                close_by += std::hypot(o.x - q.x, o.y - q.y) < ZOOM_MIN_HALF_MM ? 1 : 0;
            }
            return std::pair{progress(candidates[k].rule), close_by};
        };
        for (size_t k = 0; k < candidates.size() && result_ < 0; ++k) {
            if (focus < 0 || rank(k) > rank(static_cast<size_t>(focus))) {
                focus = static_cast<int>(k);
            }
        }
        if (focus >= 0) {
            zoom_ = around(candidates[static_cast<size_t>(focus)]);
            has_zoom_ = true;
        }
    }

    size_t size() const { return size_; }
    const newDetector &detector() const { return detector_; }
    const std::vector<DockCandidate> &candidates() const { return candidates_; }
    const Box &room() const { return room_; }
    const Box &zoom() const { return zoom_; }
    bool has_zoom() const { return has_zoom_; }
    // The candidate that gave the score, -1 when none did.
    int result() const { return result_; }

    // Point of a search position (which may run past the end of the turn).
    simplepoint at(int position) const {
        const int n = static_cast<int>(size_);
        const scan &s = detector_.scans[static_cast<size_t>(((position % n) + n) % n)];
        return {s.l * std::cos(s.theta), s.l * std::sin(s.theta)};
    }
    double width(int first, int last) const {
        const simplepoint a = at(first);
        const simplepoint b = at(last);
        return std::hypot(a.x - b.x, a.y - b.y);
    }
    // The middle of the dock's face as the result candidate measured it.
    simplepoint face_centre(const DockCandidate &c) const {
        const simplepoint a = at(c.strip1_first);
        const simplepoint b = at(c.window_last >= 0 ? c.window_last : c.strip1_last);
        return {(a.x + b.x) / 2.0, (a.y + b.y) / 2.0};
    }

  private:
    // The measured part of a candidate, with a margin.
    Box around(const DockCandidate &c) const {
        const int last = std::max({c.strip1_last, c.strip2_last, c.window_last});
        double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
        for (int i : {c.strip1_first, c.strip1_last, last}) {
            const simplepoint q = at(i);
            x0 = std::min(x0, q.x);
            x1 = std::max(x1, q.x);
            y0 = std::min(y0, q.y);
            y1 = std::max(y1, q.y);
        }
        Box box;
        box.cx = (x0 + x1) / 2.0;
        box.cy = (y0 + y1) / 2.0;
        box.half = std::max(ZOOM_MIN_HALF_MM, std::max(x1 - x0, y1 - y0) / 2.0 + ZOOM_MARGIN_MM);
        return box;
    }

    const newDetector &detector_;
    const std::vector<DockCandidate> &candidates_;
    size_t size_;
    Box room_;
    Box zoom_;
    bool has_zoom_ = false;
    int result_ = -1;
};

// "26 mm, below 30 mm": a measure and the limit it broke, or met.
void measure_against(std::string &out, const char *what, double value, double limit) {
    const char *side = value < limit ? "below" : value > limit ? "above" : "at";
    // Whole millimetres, unless they would make the measure look equal to the limit.
    const int digits = std::lround(value) == std::lround(limit) ? 1 : 0;
    append(out, "%s %.*f mm, %s %.0f mm", what, digits, value, side, limit);
}

// The limit a candidate broke, or what made it qualify.
std::string verdict(const Turn &t, const DockCandidate &c) {
    const DockLimits &l = dock_limits;
    std::string text;
    switch (c.rule) {
    case DockRule::strip1_width: {
        const double w = t.width(c.strip1_first, c.strip1_last);
        measure_against(text, "first strip", w,
                        w <= l.strip1_min_mm ? l.strip1_min_mm : l.strip1_max_mm);
        break;
    }
    case DockRule::gap_too_wide:
        measure_against(text, "gap", t.width(c.strip1_last, c.strip2_first - 1), l.gap_max_mm);
        break;
    case DockRule::strip2_width:
        measure_against(text, "second strip", t.width(c.strip2_first, c.strip2_last),
                        l.strip2_max_mm);
        break;
    case DockRule::no_dark_points:
        text = "nothing dark behind the strips";
        break;
    case DockRule::low_ratio:
        append(text, "%.0f %% of the dark points %.0f-%.0f mm behind the strips, below %.0f %%",
               c.ratio * PERCENT, l.setback_min_mm, l.setback_max_mm, l.min_ratio * PERCENT);
        break;
    case DockRule::length:
        measure_against(text, "face", c.length,
                        c.length < l.length_min_mm ? l.length_min_mm : l.length_max_mm);
        break;
    case DockRule::qualified:
        append(text, "qualified: %.0f %% of the dark points %.0f-%.0f mm behind the strips",
               c.ratio * PERCENT, l.setback_min_mm, l.setback_max_mm);
        break;
    }
    return text;
}

std::string describe(const Turn &t, size_t k, const DockCandidate &c) {
    std::string text;
    append(text, "%zu: strip %.0f mm", k + 1, t.width(c.strip1_first, c.strip1_last));
    if (c.strip2_first >= 0) {
        append(text, ", gap %.0f mm", t.width(c.strip1_last, c.strip2_first - 1));
    }
    if (c.strip2_last >= 0) {
        append(text, ", strip %.0f mm", t.width(c.strip2_first, c.strip2_last));
    }
    if (c.window_last >= 0) {
        append(text, ", face %.0f mm", c.length);
    }
    text += " \xe2\x80\x94 " + verdict(t, c);
    if (static_cast<int>(k) == t.result()) {
        text += " \xe2\x80\x94 the result";
    }
    return text;
}

void segment(std::string &out, const char *cls, simplepoint a, simplepoint b) {
    append(out, "<line class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", cls, a.x,
           a.y, b.x, b.y);
}

// One candidate's measured parts: its strips, the gap it measured when the gap dropped it, and
// the stretch from the first strip to the end of the dark points when it got that far.
void candidate(std::string &out, const Turn &t, size_t k, const DockCandidate &c) {
    append(out, "<g class=\"candidate\" id=\"candidate-%zu\" data-rule=\"%s\">\n", k + 1,
           dock_rule_text(c.rule));
    if (c.window_last >= 0) {
        out += "<polyline class=\"window\" points=\"";
        for (int i = c.strip1_first; i <= c.window_last; ++i) {
            const simplepoint q = t.at(i);
            append(out, "%.1f,%.1f ", q.x, q.y);
        }
        out += "\"/>\n";
    } else if (c.rule == DockRule::gap_too_wide) {
        segment(out, "gap", t.at(c.strip1_last), t.at(c.strip2_first - 1));
    }
    segment(out, "strip", t.at(c.strip1_first), t.at(c.strip1_last));
    if (c.strip2_last >= 0) {
        segment(out, "strip", t.at(c.strip2_first), t.at(c.strip2_last));
    }
    out += "</g>\n";
}

// A text at frame point q, upright: outside the flipped group, y negated.
void label(std::string &out, const char *cls, simplepoint q, double dx, double dy,
           const std::string &text) {
    append(out, "<text class=\"%s\" x=\"%.1f\" y=\"%.1f\">", cls, q.x + dx, -q.y + dy);
    out += text;
    out += "</text>\n";
}

void readings(std::string &out, const Turn &t, const Box &view, double dot) {
    const newDetector &seen = t.detector();
    for (size_t i = 0; i < t.size(); ++i) {
        const scan &s = seen.scans[i];
        const simplepoint q = {s.l * std::cos(s.theta), s.l * std::sin(s.theta)};
        if (!view.holds(q)) {
            continue;
        }
        append(out, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.2f\"/>\n",
               class_name(seen.bScans[i].eff), q.x, q.y, dot);
    }
}

// The scale bar, inside the flipped group; its text is written by scale_text.
double scale_length(const Box &view) {
    double bar = SCALE_BARS_MM[0];
    for (const double b : SCALE_BARS_MM) {
        if (b <= view.half / 2.0) {
            bar = b;
        }
    }
    return bar;
}

void scale_bar(std::string &out, const char *id, const Box &view, double font) {
    const double bar = scale_length(view);
    const double x1 = view.cx + view.half - font;
    const double y = view.cy + view.half - 2 * font;
    append(out,
           "<line id=\"%s\" data-mm=\"%.0f\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
           "y2=\"%.1f\"/>\n",
           id, bar, x1 - bar, y, x1, y);
}

void scale_text(std::string &out, const Box &view, double font) {
    append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f mm</text>\n",
           view.cx + view.half - font, -(view.cy + view.half) + 3.4 * font, scale_length(view));
}

// Places the candidates' numbers in a view so that none covers another.
class Labels {
  public:
    explicit Labels(double font) : font_(font) {}
    // Where a label meant for q goes: moved down until it is clear of those placed before.
    simplepoint place(simplepoint q) {
        simplepoint at = {q.x + 0.6 * font_, q.y};
        for (bool moved = true; moved;) {
            moved = false;
            for (const simplepoint &p : placed_) {
                if (std::fabs(p.x - at.x) < 4 * font_ && std::fabs(p.y - at.y) < 1.1 * font_) {
                    at.y = p.y - 1.2 * font_;
                    moved = true;
                }
            }
        }
        placed_.push_back(at);
        return at;
    }

  private:
    double font_;
    std::vector<simplepoint> placed_;
};

// One view: a square of PANEL_PX pixels at left_px showing view, the frame's x ahead to the
// right and y (left) up.
void open_view(std::string &out, const char *id, int left_px, const Box &view) {
    const double h = view.half;
    append(out,
           "<svg id=\"%s\" x=\"%d\" y=\"0\" width=\"%d\" height=\"%d\" "
           "viewBox=\"%.1f %.1f %.1f %.1f\">\n",
           id, left_px, PANEL_PX, PANEL_PX, view.cx - h, -view.cy - h, 2 * h, 2 * h);
    append(out,
           "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fff\" "
           "stroke=\"#000\" stroke-width=\"%.2f\"/>\n",
           view.cx - h, -view.cy - h, 2 * h, 2 * h, 2 * h * LINE_SHARE);
}

void sensor(std::string &out, double font, double stroke) {
    // A wedge pointing ahead.
    append(out,
           "<path id=\"sensor\" d=\"M%.1f,0 L%.1f,%.1f L%.1f,%.1f Z\" fill=\"#000\" "
           "stroke=\"#000\" stroke-width=\"%.2f\"/>\n",
           1.2 * font, -0.6 * font, 0.6 * font, -0.6 * font, -0.6 * font, stroke);
}

void room_view(std::string &out, const Turn &t, const simplepoint *dock) {
    const Box &v = t.room();
    const double font = v.half * FONT_SHARE;
    const double dot = v.half * DOT_SHARE;
    const double stroke = v.half * LINE_SHARE;
    open_view(out, "room", 0, v);
    out += "<g transform=\"scale(1,-1)\">\n";
    if (t.has_zoom()) {
        const Box &z = t.zoom();
        append(out,
               "<rect class=\"zoom-area\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n",
               z.cx - z.half, z.cy - z.half, 2 * z.half, 2 * z.half);
    }
    readings(out, t, v, dot);
    sensor(out, font, stroke);
    if (dock != nullptr) {
        append(out, "<circle class=\"result\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\"/>\n", dock->x,
               dock->y, 1.5 * font);
    }
    scale_bar(out, "scale", v, font);
    out += "</g>\n";
    scale_text(out, v, font);
    append(out,
           "<text class=\"tag\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">sensor, ahead "
           "\xe2\x86\x92</text>\n",
           -1.0 * font, 0.35 * font);
    // Numbers beside the candidates that the zoomed view does not hold; candidates too close
    // together to tell apart at this scale share one label.
    std::vector<std::pair<simplepoint, std::string>> groups;
    for (size_t k = 0; k < t.candidates().size() && t.size() > 0; ++k) {
        const simplepoint q = t.at(t.candidates()[k].strip1_first);
        if (t.has_zoom() && t.zoom().holds(q)) {
            continue;
        }
        auto near = std::find_if(groups.begin(), groups.end(), [&](const auto &g) {
            return std::hypot(g.first.x - q.x, g.first.y - q.y) < 2 * font;
        });
        if (near == groups.end()) {
            groups.push_back({q, std::to_string(k + 1)});
        } else {
            near->second += "," + std::to_string(k + 1);
        }
    }
    for (const auto &[q, text] : groups) {
        label(out, "number", q, 0.6 * font, 0.35 * font, text);
    }
    label(out, "title", {v.cx - v.half, v.cy + v.half}, font, 1.5 * font, "room");
    if (t.has_zoom()) {
        label(out, "tag", {v.cx - v.half, v.cy - v.half}, font, -font,
              "dashed square: the zoomed view");
    }
    out += "</svg>\n";
}

void zoom_view(std::string &out, const Turn &t, const simplepoint *dock, const DockCandidate *c) {
    const Box &v = t.zoom();
    const double font = v.half * FONT_SHARE;
    const double dot = v.half * DOT_SHARE;
    const double stroke = v.half * LINE_SHARE;
    open_view(out, "zoom", PANEL_PX, v);
    out += "<g transform=\"scale(1,-1)\">\n";
    // Strips and stretches first: the points are drawn above them.
    for (size_t k = 0; k < t.candidates().size(); ++k) {
        candidate(out, t, k, t.candidates()[k]);
    }
    readings(out, t, v, dot);
    if (v.holds({0.0, 0.0})) {
        sensor(out, font, stroke);
    }
    if (dock != nullptr && c != nullptr) {
        append(out,
               "<circle id=\"dock\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" data-distance=\"%.0f\" "
               "data-bearing=\"%.1f\" data-score=\"%.3f\"/>\n",
               dock->x, dock->y, c->length / 2.0 + 3 * dot, std::hypot(dock->x, dock->y),
               std::atan2(dock->y, dock->x) * RAD_TO_DEG, c->ratio);
    }
    scale_bar(out, "zoom-scale", v, font);
    out += "</g>\n";
    scale_text(out, v, font);
    Labels placed(font);
    for (size_t k = 0; k < t.candidates().size(); ++k) {
        const DockCandidate &cand = t.candidates()[k];
        const simplepoint q = t.at(cand.strip1_first);
        if (v.holds(q)) {
            const bool is_result = static_cast<int>(k) == t.result();
            label(out, is_result ? "number result-number" : "number", placed.place(q), 0.0,
                  0.35 * font, std::to_string(k + 1) + (is_result ? " result" : ""));
        }
    }
    if (v.holds({0.0, 0.0})) {
        label(out, "tag", {0.0, 0.0}, -1.0 * font, 2.0 * font, "sensor");
    }
    char title[64];
    std::snprintf(title, sizeof(title), "zoomed \xc3\x97%.0f", t.room().half / v.half);
    label(out, "title", {v.cx - v.half, v.cy + v.half}, font, 1.5 * font, title);
    out += "</svg>\n";
}

} // namespace

const char *dock_rule_text(DockRule rule) {
    switch (rule) {
    case DockRule::strip1_width:
        return "first strip too narrow or too wide";
    case DockRule::gap_too_wide:
        return "gap too wide";
    case DockRule::strip2_width:
        return "second strip too wide";
    case DockRule::no_dark_points:
        return "nothing dark behind the strips";
    case DockRule::low_ratio:
        return "too few dark points at the set-back";
    case DockRule::length:
        return "face too short or too long";
    case DockRule::qualified:
        break;
    }
    return "qualified";
}

std::string turn_svg(const TurnHeader &header, const newDetector &seen,
                     const std::vector<DockCandidate> &candidates) {
    const Turn t(seen, candidates);
    const DockCandidate *found =
        t.result() >= 0 ? &candidates[static_cast<size_t>(t.result())] : nullptr;
    simplepoint centre = {0.0, 0.0};
    if (found != nullptr) {
        centre = t.face_centre(*found);
    }
    const simplepoint *dock = found != nullptr ? &centre : nullptr;

    // Legend lines below the views: header, dock, one per candidate, two keys.
    const size_t legend_lines = 4 + (t.size() > 0 ? candidates.size() : 0);
    const int width = t.has_zoom() ? 2 * PANEL_PX : PANEL_PX;
    const double height = PANEL_PX + (static_cast<double>(legend_lines) + 1.0) * LEGEND_LINE_PX;
    std::string out;
    append(out,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%.0f\" "
           "viewBox=\"0 0 %d %.0f\">\n",
           width, height, width, height);
    append(out, "<title>turn %d</title>\n", header.turn);
    // Sizes in the views are in mm of each view: a share of its half width, set per view.
    const double room_h = t.room().half;
    const double zoom_h = t.zoom().half;
    const double room_line = room_h * LINE_SHARE;
    const double zoom_line = zoom_h * LINE_SHARE;
    out += "<style>.high{fill:#d62728}.normal{fill:#8c8c8c}.low{fill:#1f77b4}";
    append(out,
           "#room .zoom-area{fill:none;stroke:#555;stroke-width:%.2f;stroke-dasharray:%.1f}"
           "#room .result{fill:none;stroke:#000;stroke-width:%.2f}",
           2 * room_line, 8 * room_line, 3 * room_line);
    append(out,
           "#zoom .strip{stroke:#ff7f0e;stroke-width:%.2f;stroke-linecap:round}"
           "#zoom .window{fill:none;stroke:#2ca02c;stroke-width:%.2f;stroke-dasharray:%.1f}",
           6 * zoom_line, 2 * zoom_line, 6 * zoom_line);
    append(out,
           "#zoom .gap{stroke:#9467bd;stroke-width:%.2f;stroke-dasharray:%.1f}"
           "#zoom #dock{fill:none;stroke:#000;stroke-width:%.2f}",
           2 * zoom_line, 4 * zoom_line, 3 * zoom_line);
    append(out,
           "#scale,#zoom-scale{stroke:#000}#scale{stroke-width:%.2f}#zoom-scale{stroke-width:%.2f}"
           "text{font-family:sans-serif}#room text{font-size:%.1fpx}#zoom text{font-size:%.1fpx}",
           3 * room_line, 3 * zoom_line, room_h * FONT_SHARE, zoom_h * FONT_SHARE);
    append(out,
           ".number{font-weight:bold}.result-number{text-decoration:underline}.legend{font-size:%."
           "0fpx}</style>\n",
           LEGEND_FONT_PX);
    append(out, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%.0f\" fill=\"#fff\"/>\n", width,
           height);
    room_view(out, t, dock);
    if (t.has_zoom()) {
        zoom_view(out, t, dock, found);
    }

    double y = PANEL_PX + LEGEND_LINE_PX;
    const double x = LEGEND_FONT_PX;
    append(out,
           "<text class=\"legend\" x=\"%.0f\" y=\"%.0f\">turn %d, %d rpm, %zu readings used, "
           "score %.3f</text>\n",
           x, y, header.turn, header.rpm, t.size(), header.score);
    y += LEGEND_LINE_PX;
    if (found != nullptr) {
        append(out,
               "<text class=\"legend\" id=\"found\" x=\"%.0f\" y=\"%.0f\">dock at %.0f mm, "
               "bearing %.1f deg, score %.3f: candidate %d</text>\n",
               x, y, std::hypot(centre.x, centre.y), std::atan2(centre.y, centre.x) * RAD_TO_DEG,
               found->ratio, t.result() + 1);
    } else {
        append(out,
               "<text class=\"legend\" id=\"found\" x=\"%.0f\" y=\"%.0f\">no dock: %s</text>\n", x,
               y, candidates.empty() ? "no strip seen" : "every candidate dropped");
    }
    for (size_t k = 0; k < candidates.size() && t.size() > 0; ++k) {
        y += LEGEND_LINE_PX;
        append(out, "<text class=\"legend reason\" x=\"%.0f\" y=\"%.0f\">", x, y);
        out += describe(t, k, candidates[k]);
        out += "</text>\n";
    }
    y += LEGEND_LINE_PX;
    append(out,
           "<text class=\"legend\" x=\"%.0f\" y=\"%.0f\"><tspan class=\"high\">&#9679; "
           "reflective</tspan> <tspan class=\"normal\">&#9679; ordinary</tspan> <tspan "
           "class=\"low\">&#9679; dark</tspan> readings; x ahead to the right, left up</text>\n",
           x, y);
    y += LEGEND_LINE_PX;
    append(out,
           "<text class=\"legend\" x=\"%.0f\" y=\"%.0f\"><tspan fill=\"#ff7f0e\">&#9644; "
           "strip</tspan>, <tspan fill=\"#9467bd\">- - gap that was too wide</tspan>, <tspan "
           "fill=\"#2ca02c\">- - first strip to the end of the dark stretch</tspan>, &#9711; "
           "the dock found</text>\n",
           x, y);
    out += "</svg>\n";
    return out;
}
