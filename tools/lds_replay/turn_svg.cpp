#include "turn_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>

namespace {

constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;
// The view reaches the farthest reading, rounded up to this many mm, and never less.
constexpr double VIEW_STEP_MM = 500.0;
constexpr double VIEW_MIN_MM = 1000.0;
// Picture width in pixels; everything else is in mm of the view.
constexpr int PICTURE_PX = 900;
// Sizes as shares of the view's half width.
constexpr double DOT_SHARE = 0.004;
constexpr double FONT_SHARE = 0.025;
constexpr double LINE_SHARE = 0.003;
// Scale bars to choose from: the longest one not over a quarter of the view.
constexpr double SCALE_BARS_MM[] = {100.0, 200.0, 500.0, 1000.0, 2000.0};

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
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0) {
        out.append(line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
    }
}

class Picture {
  public:
    explicit Picture(const newDetector &seen) : detector_(seen) {
        double reach = 0.0;
        for (const scan &s : seen.scans) {
            reach = std::max(reach, s.l);
        }
        half_ = std::max(VIEW_MIN_MM, std::ceil(reach / VIEW_STEP_MM) * VIEW_STEP_MM);
    }

    double half() const { return half_; }
    double dot() const { return half_ * DOT_SHARE; }
    double font() const { return half_ * FONT_SHARE; }
    double stroke() const { return half_ * LINE_SHARE; }

    // Point of a search position (which may run past the end of the turn).
    simplepoint at(int position) const {
        const int n = static_cast<int>(detector_.scans.size());
        const scan &s = detector_.scans[static_cast<size_t>(((position % n) + n) % n)];
        return {s.l * std::cos(s.theta), s.l * std::sin(s.theta)};
    }

  private:
    const newDetector &detector_;
    double half_ = VIEW_MIN_MM;
};

void strip_line(std::string &out, const Picture &p, int first, int last) {
    const simplepoint a = p.at(first);
    const simplepoint b = p.at(last);
    append(out, "<line class=\"strip\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", a.x,
           a.y, b.x, b.y);
}

double width(const Picture &p, int first, int last) {
    const simplepoint a = p.at(first);
    const simplepoint b = p.at(last);
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The farthest position the search reached for c.
int reached(const DockCandidate &c) {
    return std::max({c.strip1_last, c.strip2_first, c.strip2_last, c.window_last});
}

std::string describe(const Picture &p, size_t k, const DockCandidate &c) {
    std::string text;
    append(text, "%zu: strip %.0f mm", k + 1, width(p, c.strip1_first, c.strip1_last));
    if (c.strip2_first >= 0) {
        append(text, ", gap %.0f mm", width(p, c.strip1_last, c.strip2_first - 1));
    }
    if (c.strip2_last >= 0) {
        append(text, ", strip %.0f mm", width(p, c.strip2_first, c.strip2_last));
    }
    if (c.window_last >= 0) {
        append(text, ", length %.0f mm, ratio %.2f", c.length, c.ratio);
    }
    append(text, ": %s", dock_rule_text(c.rule));
    return text;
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
    const Picture p(seen);
    const double h = p.half();
    const double font = p.font();
    // Legend lines below the plot: header, dock, one per candidate, the colour key.
    const size_t legend_lines = 3 + candidates.size();
    const double legend = (static_cast<double>(legend_lines) + 1.0) * 1.4 * font;
    std::string out;
    append(out,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%.0f\" "
           "viewBox=\"%.1f %.1f %.1f %.1f\">\n",
           PICTURE_PX, PICTURE_PX * (2 * h + legend) / (2 * h), -h, -h, 2 * h, 2 * h + legend);
    append(out, "<title>turn %d</title>\n", header.turn);
    append(out,
           "<style>.high{fill:#d62728}.normal{fill:#8c8c8c}.low{fill:#1f77b4}"
           ".strip{stroke:#ff7f0e;stroke-width:%.2f}"
           ".window{fill:none;stroke:#2ca02c;stroke-width:%.2f;stroke-dasharray:%.1f}"
           "#dock{fill:none;stroke:#000;stroke-width:%.2f}#scale{stroke:#000;stroke-width:%.2f}"
           "text{font-family:sans-serif;font-size:%.1fpx}</style>\n",
           3 * p.stroke(), p.stroke(), 4 * p.stroke(), 2 * p.stroke(), 2 * p.stroke(), font);
    append(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fff\"/>\n", -h,
           -h, 2 * h, 2 * h + legend);

    // The sensor's frame: x ahead to the right, y (left) up.
    out += "<g id=\"frame\" transform=\"scale(1,-1)\">\n";
    append(out,
           "<path id=\"sensor\" d=\"M0,0 L%.1f,0 M0,0 L0,%.1f\" stroke=\"#000\" "
           "stroke-width=\"%.2f\"/>\n",
           4 * font, 2 * font, p.stroke());
    const size_t n = std::min(seen.scans.size(), seen.bScans.size());
    for (size_t i = 0; i < n; ++i) {
        const scan &s = seen.scans[i];
        append(out, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.2f\"/>\n",
               class_name(seen.bScans[i].eff), s.l * std::cos(s.theta), s.l * std::sin(s.theta),
               p.dot());
    }
    const DockCandidate *found = nullptr;
    for (size_t k = 0; k < candidates.size() && n > 0; ++k) {
        const DockCandidate &c = candidates[k];
        append(out, "<g class=\"candidate\" id=\"candidate-%zu\" data-rule=\"%s\">\n", k + 1,
               dock_rule_text(c.rule));
        out += "<polyline class=\"window\" points=\"";
        for (int i = c.strip1_first; i <= reached(c); ++i) {
            const simplepoint q = p.at(i);
            append(out, "%.1f,%.1f ", q.x, q.y);
        }
        out += "\"/>\n";
        strip_line(out, p, c.strip1_first, c.strip1_last);
        if (c.strip2_last >= 0) {
            strip_line(out, p, c.strip2_first, c.strip2_last);
        }
        out += "</g>\n";
        // The score is the last candidate that qualified.
        if (c.rule == DockRule::qualified) {
            found = &c;
        }
    }
    simplepoint centre = {0.0, 0.0};
    if (found != nullptr) {
        const simplepoint a = p.at(found->strip1_first);
        const simplepoint b = p.at(found->window_last);
        centre = {(a.x + b.x) / 2.0, (a.y + b.y) / 2.0};
        append(out,
               "<circle id=\"dock\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" data-distance=\"%.0f\" "
               "data-bearing=\"%.1f\" data-score=\"%.3f\"/>\n",
               centre.x, centre.y, std::hypot(a.x - b.x, a.y - b.y) / 2.0 + 3 * p.dot(),
               std::hypot(centre.x, centre.y), std::atan2(centre.y, centre.x) * RAD_TO_DEG,
               found->ratio);
    }
    double bar = SCALE_BARS_MM[0];
    for (const double b : SCALE_BARS_MM) {
        if (b <= h / 2.0) {
            bar = b;
        }
    }
    const double bar_y = -h + 2 * font;
    append(out,
           "<line id=\"scale\" data-mm=\"%.0f\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
           "y2=\"%.1f\"/>\n",
           bar, h - font - bar, bar_y, h - font, bar_y);
    out += "</g>\n";

    // Text stays upright: outside the flipped group, y negated by hand.
    append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f mm</text>\n", h - font,
           h - 2.6 * font, bar);
    double y = h + 1.4 * font;
    append(out,
           "<text x=\"%.1f\" y=\"%.1f\">turn %d, %d rpm, %zu readings used, score %.3f</text>\n",
           -h + font, y, header.turn, header.rpm, n, header.score);
    y += 1.4 * font;
    if (found != nullptr) {
        append(out,
               "<text id=\"found\" x=\"%.1f\" y=\"%.1f\">dock at %.0f mm, bearing %.1f deg, score "
               "%.3f</text>\n",
               -h + font, y, std::hypot(centre.x, centre.y),
               std::atan2(centre.y, centre.x) * RAD_TO_DEG, found->ratio);
    } else {
        append(out, "<text id=\"found\" x=\"%.1f\" y=\"%.1f\">no dock: %s</text>\n", -h + font, y,
               candidates.empty() ? "no strip seen" : "every candidate dropped");
    }
    for (size_t k = 0; k < candidates.size() && n > 0; ++k) {
        y += 1.4 * font;
        append(out, "<text x=\"%.1f\" y=\"%.1f\">", -h + font, y);
        out += describe(p, k, candidates[k]);
        out += "</text>\n";
    }
    y += 1.4 * font;
    append(out,
           "<text x=\"%.1f\" y=\"%.1f\"><tspan class=\"high\">&#9679; high</tspan> "
           "<tspan class=\"normal\">&#9679; normal</tspan> <tspan class=\"low\">&#9679; "
           "low</tspan> reflectivity; x ahead to the right, left up</text>\n",
           -h + font, y);
    out += "</svg>\n";
    return out;
}
