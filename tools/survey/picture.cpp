// The survey as a standalone SVG 1.1 picture: no script, no external file,
// no font that a browser would have to fetch.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "calendar.h"

#include "survey.h"

const int WIDTH = 1060;
// The scatter: a square about the mean, room on its left for the labels
// and the axis name.
const int PLOT_X = 90, PLOT_Y = 50, PLOT_SIZE = 460;
// The figures beside it, in a monospaced font of this size.
const int FIGURES_X = 580, FIGURES_Y = 70, FIGURES_STEP = 19;
const int FIGURES_FONT = 11;
const int FIGURES_WRAP = 68; // characters, the width of the table
// The strips over time under it: distance, then altitude.
const int TIME_X = 90, TIME_W = 940, TIME_H = 150, TIME_GAP = 80;
const int TICKS_MAX = 12; // a scale step gives at most this many ticks per side
const int TIME_TICKS = 9; // about this many ticks along the time axis
const double DOT_RADIUS = 2.5;
const double EXTENT_MARGIN = 1.08; // room past the outermost fix or circle
const double EXTENT_MIN = 0.01;    // metres, when every fix is on the mean
// An outermost fix this much past CEP99 is an outlier: the scale is set by
// CEP99 and the fixes beyond the frame are counted.
const double OUTLIER_FACTOR = 1.5;
// Past this many fixes a mark each would make a picture no viewer opens:
// the fixes are counted in cells of CELL_PX and each occupied cell drawn
// once, darker as it holds more.
const size_t THIN_FIXES = 4000;
const int CELL_PX = 4;
// Successive fixes further apart in time than this many times the usual
// interval are not joined.
const double GAP_FACTOR = 10.0;
const double GAP_MIN_SECONDS = 2.0;
const double LABEL_CHAR_PX = 8.3; // a digit of the 13 px font, and then some
const int AXIS_NAME_PX = 10;      // the height of a rotated axis name's glyphs
const int HOUR = 3600, DAY = 24 * 3600;
const int DATE_DAYS_MIN = 2; // a span longer than this, dated, has dates on its axis

static const char INK[] = "#222222";
static const char GRID[] = "#dddddd";
static const char CEP50_COLOUR[] = "#e6007e";
static const char CEP95_COLOUR[] = "#ff8c00";
static const char DRMS_COLOUR[] = "#7f7f00";
static const char ELLIPSE_COLOUR[] = "#222222";
static const char FONT[] = "font-family=\"DejaVu Sans, Verdana, sans-serif\"";
static const char MONTHS_SHORT[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A quality without a case of its own gets the neutral grey at the end. The scatter, the distance
// plot and the legend all ask here, so their colours agree.
static const char *QualityColour(int q) {
    switch (q) {
    case QUALITY_GPS:
        return "#1f5fbf";
    case QUALITY_DGPS:
        return "#2ca02c";
    case QUALITY_PPS:
        return "#17becf";
    case QUALITY_RTK_FLOAT:
        return "#9467bd";
    case QUALITY_RTK_FIXED:
        return "#8c2d04";
    }
    return "#555555";
}

// Length of the well-formed UTF-8 sequence at s, or 0.
static int Utf8Length(const unsigned char *s) {
    // The lead byte gives the length: 0xc2 0xb0, the degree sign, gives 2. Continuation bytes and
    // the leads 0xc0 and 0xc1, which could only start overlong forms, give 0. The test for 3 also
    // lets 0xf5 and above through, which the next line takes back. The loop after it stops at a
    // terminating zero, as that is no continuation byte, so a sequence cut short is not read past
    // its end.
    int n = s[0] >= 0xf0 && s[0] <= 0xf4 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc2 ? 2 : 0;
    if (s[0] >= 0xf5) n = 0;
    for (int i = 1; i < n; i++)
        if ((s[i] & 0xc0) != 0x80) return 0;
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if ((s[0] == 0xe0 && s[1] < 0xa0) || (s[0] == 0xed && s[1] > 0x9f) ||
        (s[0] == 0xf0 && s[1] < 0x90) || (s[0] == 0xf4 && s[1] > 0x8f))
        return 0;
    return n;
}

// Text for an XML text node or attribute: markup escaped, and control bytes
// and bytes that are not UTF-8 (a file name in another encoding) as '?', so
// the document stays well-formed whatever the name was.
static std::string Escape(const char *text) {
    std::string out;
    const unsigned char *s = (const unsigned char *)text;
    while (*s) {
        unsigned char c = *s;
        // n is 0 only for a byte that starts no valid sequence; such a byte becomes one '?'.
        int n = c >= 0x80 ? Utf8Length(s) : 1;
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c < 0x20 || c == 0x7f || n == 0)
            out += '?';
        else
            out.append((const char *)s, n);
        // A bad byte moves on by one only, so valid text after it survives: the bytes e9 74 e9
        // come out as "?t?".
        s += n == 0 ? 1 : n;
    }
    return out;
}

// The smallest 1, 2 or 5 times a power of ten not below v.
static double NiceStep(double v) {
    // p is the power of ten at or below v. For v = 0.3 it is 0.1, and of 0.1, 0.2 and 0.5 the last
    // is the first not below v. The factor 10 serves values such as 7, which gives 10. v must be
    // above zero, or the logarithm has no usable value; callers see to that with their minimums.
    // The slack of 1e-9 keeps a v of 0.2 with a rounding error from jumping to 0.5.
    double p = pow(10.0, floor(log10(v)));
    for (double k : {1.0, 2.0, 5.0, 10.0})
        if (k * p >= v * (1 - 1e-9)) return k * p;
    return 10.0 * p;
}

// Rounding residue next to zero prints as a plain 0 instead of something like -1e-17.
static std::string Metres(double v) {
    return Format("%g", fabs(v) < 1e-12 ? 0.0 : v);
}

// text goes in as it is, so anything from outside must have been through Escape. It is joined
// outside Format, whose buffer would cut a long file name. extra is raw attributes and brings its
// own leading space.
static std::string Text(double x, double y, const std::string &text, const char *extra = "") {
    return Format("<text x=\"%.1f\" y=\"%.1f\"%s>", x, y, extra) + text + "</text>\n";
}

// The legend's and the marks' order: the coarsest first, so the finest
// fixes are drawn over the others.
static int Rank(int q) {
    for (int i = 0; i < QUALITIES; i++)
        if (QUALITY_ORDER[i] == q) return i + 1;
    return 0;
}

// The marks of many points in a frame: one each when they are few, else one
// for each occupied cell, the colour of the quality most of its points
// have and the darker the more it holds.
struct Marks {
    double x, y, w, h; // the frame
    bool thin;
    int cols, rows;
    std::vector<int> count; // per cell and rank of quality: points
};

static void StartMarks(Marks *m, double x, double y, double w, double h, size_t points) {
    m->x = x;
    m->y = y;
    m->w = w;
    m->h = h;
    m->thin = points > THIN_FIXES;
    m->cols = m->thin ? (int)ceil(w / CELL_PX) : 0;
    m->rows = m->thin ? (int)ceil(h / CELL_PX) : 0;
    m->count.assign((size_t)m->cols * m->rows * (QUALITIES + 1), 0);
}

static void AddMark(Marks *m, double px, double py, int quality, double radius,
                    std::vector<std::string> *by_rank) {
    if (px < m->x || py < m->y || px >= m->x + m->w || py >= m->y + m->h) {
        if (!m->thin) // drawn, and cut by the frame's clip
            (*by_rank)[Rank(quality)] += Format("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.1f\" "
                                                "fill=\"%s\"/>\n",
                                                px, py, radius, QualityColour(quality));
        return;
    }
    if (!m->thin) {
        (*by_rank)[Rank(quality)] += Format("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.1f\" "
                                            "fill=\"%s\"/>\n",
                                            px, py, radius, QualityColour(quality));
        return;
    }
    int c = std::min((int)((px - m->x) / CELL_PX), m->cols - 1);
    int r = std::min((int)((py - m->y) / CELL_PX), m->rows - 1);
    m->count[((size_t)r * m->cols + c) * (QUALITIES + 1) + Rank(quality)]++;
}

static std::string DrawMarks(const Marks &m, const std::vector<std::string> &by_rank) {
    std::string s;
    if (!m.thin) {
        for (const std::string &r : by_rank)
            s += r;
        return s;
    }
    std::vector<int> total((size_t)m.cols * m.rows, 0), major(total.size(), 0);
    int most = 1;
    for (size_t k = 0; k < total.size(); k++) {
        for (int q = 0; q <= QUALITIES; q++) {
            int n = m.count[k * (QUALITIES + 1) + q];
            total[k] += n;
            if (n > m.count[k * (QUALITIES + 1) + major[k]]) major[k] = q;
        }
        most = std::max(most, total[k]);
    }
    for (int r = 0; r < m.rows; r++)
        for (int c = 0; c < m.cols; c++) {
            size_t k = (size_t)r * m.cols + c;
            if (total[k] == 0) continue;
            double shade = 0.35 + 0.65 * log1p(total[k]) / log1p(most);
            int q = major[k] == 0 ? QUALITY_UNKNOWN : QUALITY_ORDER[major[k] - 1];
            s += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"%d\" height=\"%d\" fill=\"%s\" "
                        "fill-opacity=\"%.2f\"/>\n",
                        m.x + c * CELL_PX, m.y + r * CELL_PX, CELL_PX, CELL_PX, QualityColour(q),
                        shade);
        }
    return s;
}

// The widest of the labels, in pixels of the 13 px font.
static double LabelWidth(const std::vector<std::string> &labels) {
    size_t n = 0;
    for (const std::string &l : labels)
        n = std::max(n, l.size());
    return (double)n * LABEL_CHAR_PX;
}

// How the time axis is told: its unit, its ticks and, over days of dated
// fixes, dates at midnight.
struct TimeAxis {
    double span;       // seconds, or fixes when untimed
    double unit;       // seconds in the unit of the labels
    const char *title; // the axis name
    double first_tick, step;
    bool dates;
    long first_day; // the date of t = 0, when dates
};

static void ChooseAxis(const SurveyInput &in, bool timed, double t0, double span, TimeAxis *a) {
    a->span = span;
    a->dates = false;
    a->first_day = 0;
    const SurveyFix *first = NULL, *last = NULL;
    TimeSpan(in, &first, &last);
    if (!timed) {
        a->unit = 1;
        a->title = "fix number";
    } else if (first->day >= 0 && span > DATE_DAYS_MIN * DAY) {
        a->dates = true;
        a->unit = DAY;
        a->title = "date (UTC)";
        a->first_day = first->day - (long)floor(first->t / DAY);
    } else if (span > DATE_DAYS_MIN * DAY) {
        a->unit = DAY;
        a->title = "days from the first fix";
    } else if (span > 5 * HOUR) {
        a->unit = HOUR;
        a->title = "hours from the first fix";
    } else if (span > 5 * 60) {
        a->unit = 60;
        a->title = "minutes from the first fix";
    } else {
        a->unit = 1;
        a->title = "seconds from the first fix";
    }
    a->step = NiceStep(span / a->unit / TIME_TICKS) * a->unit;
    if (a->dates) {
        // Whole days, at midnights, on the calendar of t.
        a->step = std::max(a->step, (double)DAY);
        a->first_tick = ceil(t0 / a->step - 1e-9) * a->step - t0;
    } else {
        a->first_tick = 0;
    }
}

static std::string TickLabel(const TimeAxis &a, double t0, double v) {
    if (!a.dates) return Metres(v / a.unit);
    long y;
    int m, d;
    CivilFromDays(a.first_day + (long)floor((t0 + v) / DAY + 0.5), &y, &m, &d);
    return Format("%s %d", MONTHS_SHORT[m - 1], d);
}

// One strip of a value over time: its frame at top, a grid and labels from
// lo to hi, the points joined where they follow each other closely, and
// dashed lines at the given levels.
struct Level {
    double value;
    const char *colour;
};

static std::string DrawStrip(const SurveyInput &in, const std::vector<double> &value, int top,
                             double lo, double hi, const char *title, const TimeAxis &axis,
                             double t0, double gap, const std::vector<Level> &levels,
                             const char *clip) {
    std::string s;
    double step = NiceStep((hi - lo) / 4);
    auto px = [&](double v) { return TIME_X + v / axis.span * TIME_W; };
    auto py = [&](double d) { return top + TIME_H - (d - lo) / (hi - lo) * TIME_H; };
    s += Format("<g stroke=\"%s\">\n", GRID);
    for (double d = ceil(lo / step - 1e-9) * step; d <= hi + step * 1e-6; d += step)
        s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\"/>\n", TIME_X, py(d),
                    TIME_X + TIME_W, py(d));
    s += "</g>\n";
    for (double d = ceil(lo / step - 1e-9) * step; d <= hi + step * 1e-6; d += step)
        s += Text(TIME_X - 8, py(d) + 4, Metres(d), " text-anchor=\"end\"");
    for (double v = axis.first_tick; v <= axis.span * (1 + 1e-9); v += axis.step) {
        s += Format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"%s\"/>\n", px(v),
                    top + TIME_H, px(v), top + TIME_H + 5, INK);
        s += Text(px(v), top + TIME_H + 19, TickLabel(axis, t0, v), " text-anchor=\"middle\"");
    }
    s += Text(TIME_X + TIME_W / 2.0, top + TIME_H + 36, axis.title, " text-anchor=\"middle\"");
    s += Text(TIME_X, top - 10, title);
    s += Format("<clipPath id=\"%s\"><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>"
                "</clipPath>\n",
                clip, TIME_X, top, TIME_W, TIME_H);
    s += Format("<g clip-path=\"url(#%s)\">\n", clip);
    bool timed = axis.title != std::string("fix number");
    Marks marks;
    StartMarks(&marks, TIME_X, top, TIME_W, TIME_H, value.size());
    std::vector<std::string> by_rank(QUALITIES + 1);
    std::string line;
    double last_v = 0;
    bool any = false;
    for (size_t i = 0; i < in.fixes.size(); i++) {
        if (std::isnan(value[i])) continue;
        double v = timed ? in.fixes[i].t - t0 : (double)i;
        double x = px(v), y = py(value[i]);
        if (!marks.thin) {
            // A gap in time is a gap in the line.
            bool join = any && (!timed || v - last_v <= gap);
            if (!join && line.size() > 0) {
                s += "<polyline points=\"" + line +
                     "\" fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"/>\n";
                line.clear();
            }
            line += Format("%s%.2f,%.2f", line.empty() ? "" : " ", x, y);
        }
        AddMark(&marks, x, y, in.fixes[i].quality, 1.8, &by_rank);
        last_v = v;
        any = true;
    }
    if (line.find(' ') != std::string::npos)
        s += "<polyline points=\"" + line +
             "\" fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"/>\n";
    s += DrawMarks(marks, by_rank);
    s += "</g>\n";
    for (const Level &l : levels)
        if (l.value >= lo && l.value <= hi)
            s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\" stroke=\"%s\" "
                        "stroke-dasharray=\"6 3\"/>\n",
                        TIME_X, py(l.value), TIME_X + TIME_W, py(l.value), l.colour);
    s += Format("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"%s\"/>\n",
                TIME_X, top, TIME_W, TIME_H, INK);
    return s;
}

// A figure of the table, "–" where the fixes cannot give it.
static std::string Figure(bool known, double v) {
    return known ? Format("%10.3f", v) : std::string("         \xe2\x80\x93");
}

// Text cut at spaces into lines of at most width characters.
static std::vector<std::string> Wrap(const std::string &text, size_t width) {
    std::vector<std::string> out;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// A span of time in the unit that suits it.
static std::string SpanText(double seconds) {
    if (seconds < 600) return Format("%.0f s", seconds);
    if (seconds < 5 * HOUR) return Format("%.1f min", seconds / 60);
    if (seconds < DATE_DAYS_MIN * DAY) return Format("%.1f h", seconds / HOUR);
    return Format("%.1f days", seconds / DAY);
}

// The usual interval between successive timed fixes: their median.
static double UsualInterval(const SurveyInput &in) {
    std::vector<double> d;
    for (size_t i = 1; i < in.fixes.size(); i++)
        if (in.fixes[i].timed && in.fixes[i - 1].timed)
            d.push_back(fabs(in.fixes[i].t - in.fixes[i - 1].t));
    if (d.empty()) return 1.0;
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2];
}

std::string Picture(const SurveyInput &in, const char *name) {
    std::vector<NamedSpread> spreads = Spreads(in);
    const Spread &all = spreads[0].spread;
    std::vector<double> east, north;
    Offsets(in.fixes, all, &east, &north);

    // Half the plot's side, in metres: the outermost fix or, when a few
    // outliers lie far past the rest, CEP99, with a margin, on a round
    // tick step.
    bool outliers = all.max > OUTLIER_FACTOR * all.cep99;
    double reach = std::max((outliers ? all.cep99 : all.max) * EXTENT_MARGIN, EXTENT_MIN);
    if (!outliers) reach = std::max(reach, all.cep95 * EXTENT_MARGIN);
    double step = NiceStep(reach / (TICKS_MAX / 2));
    double extent = ceil(reach / step - 1e-9) * step;
    double scale = PLOT_SIZE / 2.0 / extent; // pixels per metre
    double cx = PLOT_X + PLOT_SIZE / 2.0, cy = PLOT_Y + PLOT_SIZE / 2.0;

    std::string s;
    s += Text(PLOT_X, 30, "Fixes about their mean: " + Escape(name), " font-size=\"15\"");

    // Grid, ticks and their labels in metres.
    s += Format("<g stroke=\"%s\" stroke-width=\"1\">\n", GRID);
    int ticks = (int)lround(extent / step);
    for (int k = -ticks + 1; k < ticks; k++) {
        double p = k * step * scale;
        s += Format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\"/>\n", cx + p, PLOT_Y, cx + p,
                    PLOT_Y + PLOT_SIZE);
        s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\"/>\n", PLOT_X, cy - p,
                    PLOT_X + PLOT_SIZE, cy - p);
    }
    s += "</g>\n";
    s += Format("<g stroke=\"%s\" stroke-width=\"1\">\n", INK);
    for (int k = -ticks; k <= ticks; k++) {
        double p = k * step * scale;
        s += Format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\"/>\n", cx + p,
                    PLOT_Y + PLOT_SIZE, cx + p, PLOT_Y + PLOT_SIZE + 5);
        s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\"/>\n", PLOT_X - 5, cy - p,
                    PLOT_X, cy - p);
    }
    s += "</g>\n";
    // Every other label, or fewer, when they would crowd each other.
    std::vector<std::string> labels;
    for (int k = -ticks; k <= ticks; k++)
        labels.push_back(Metres(k * step));
    int every = ticks > TICKS_MAX / 2 ? 2 : 1;
    while (every * step * scale < LabelWidth(labels) + LABEL_CHAR_PX)
        every++;
    labels.clear();
    for (int k = -ticks; k <= ticks; k++) {
        if (k % every != 0) continue;
        double p = k * step * scale;
        labels.push_back(Metres(k * step));
        s += Text(cx + p, PLOT_Y + PLOT_SIZE + 19, labels.back(), " text-anchor=\"middle\"");
        s += Text(PLOT_X - 8, cy - p + 4, labels.back(), " text-anchor=\"end\"");
    }
    s += Text(cx, PLOT_Y + PLOT_SIZE + 36, "east of the mean (m)", " text-anchor=\"middle\"");
    // The axis name clear of the widest label.
    double name_x = std::max((double)AXIS_NAME_PX + 2, PLOT_X - 12 - LabelWidth(labels));
    s += Format("<text id=\"northname\" transform=\"translate(%.1f %.1f) rotate(-90)\" "
                "text-anchor=\"middle\">north of the mean (m)</text>\n",
                name_x, cy);

    // The fixes, the finest on top, then the circles over them, all inside
    // the frame.
    s += Format("<clipPath id=\"inside\"><rect x=\"%d\" y=\"%d\" width=\"%d\" "
                "height=\"%d\"/></clipPath>\n",
                PLOT_X, PLOT_Y, PLOT_SIZE, PLOT_SIZE);
    s += "<g clip-path=\"url(#inside)\" stroke=\"none\">\n";
    Marks marks;
    StartMarks(&marks, PLOT_X, PLOT_Y, PLOT_SIZE, PLOT_SIZE, in.fixes.size());
    std::vector<std::string> by_rank(QUALITIES + 1);
    long long beyond = 0;
    for (size_t i = 0; i < in.fixes.size(); i++) {
        if (fabs(east[i]) > extent || fabs(north[i]) > extent) beyond++;
        AddMark(&marks, cx + east[i] * scale, cy - north[i] * scale, in.fixes[i].quality,
                DOT_RADIUS, &by_rank);
    }
    s += DrawMarks(marks, by_rank);
    s += "</g>\n";
    s += "<g clip-path=\"url(#inside)\" fill=\"none\">\n";
    // Each quality's CEP50 about its own mean, where there are several.
    if (spreads.size() > 2) {
        for (size_t k = 1; k < spreads.size(); k++) {
            const Spread &q = spreads[k].spread;
            SurveyFix at{};
            at.lat = q.lat;
            at.lon = q.lon;
            std::vector<double> qe, qn;
            Offsets(std::vector<SurveyFix>(1, at), all, &qe, &qn);
            int quality = QUALITY_UNKNOWN;
            for (int qq : QUALITY_ORDER)
                if (QualityName(qq) == spreads[k].name) quality = qq;
            s += Format("<circle class=\"quality-cep50\" cx=\"%.2f\" cy=\"%.2f\" r=\"%.3f\" "
                        "stroke=\"%s\" stroke-width=\"1.5\" stroke-dasharray=\"4 2\"/>\n",
                        cx + qe[0] * scale, cy - qn[0] * scale, q.cep50 * scale,
                        QualityColour(quality));
        }
    }
    if (all.count > 1) {
        // The one-sigma ellipse of the east and north deviations.
        double a = all.sd_east * all.sd_east, c = all.sd_north * all.sd_north, b = all.cov_en;
        double mid = (a + c) / 2, half = sqrt((a - c) * (a - c) / 4 + b * b);
        double angle = 0.5 * atan2(2 * b, a - c) * 180 / 3.14159265358979323846;
        s += Format("<ellipse id=\"sdellipse\" cx=\"%.2f\" cy=\"%.2f\" rx=\"%.3f\" ry=\"%.3f\" "
                    "transform=\"rotate(%.2f %.2f %.2f)\" stroke=\"%s\" stroke-width=\"1\" "
                    "stroke-dasharray=\"2 2\"/>\n",
                    cx, cy, sqrt(mid + half) * scale, sqrt(std::max(mid - half, 0.0)) * scale,
                    -angle, cx, cy, ELLIPSE_COLOUR);
        s += Format("<circle id=\"drms2\" cx=\"%.2f\" cy=\"%.2f\" r=\"%.3f\" stroke=\"%s\" "
                    "stroke-width=\"1.5\"/>\n",
                    cx, cy, all.drms2 * scale, DRMS_COLOUR);
    }
    s += Format("<circle id=\"cep50\" cx=\"%.2f\" cy=\"%.2f\" r=\"%.3f\" stroke=\"%s\" "
                "stroke-width=\"2\"/>\n"
                "<circle id=\"cep95\" cx=\"%.2f\" cy=\"%.2f\" r=\"%.3f\" stroke=\"%s\" "
                "stroke-width=\"2\"/>\n",
                cx, cy, all.cep50 * scale, CEP50_COLOUR, cx, cy, all.cep95 * scale, CEP95_COLOUR);
    s += "</g>\n";
    // The mean: a cross open at its middle, so a tight cloud there shows.
    s += Format("<path id=\"mean\" d=\"M %.1f %.1f h 6 M %.1f %.1f h 6 M %.1f %.1f v 6 M %.1f "
                "%.1f v 6\" stroke=\"%s\"/>\n",
                cx - 10, cy, cx + 4, cy, cx, cy - 10, cx, cy + 4, INK);
    s += Format("<rect id=\"frame\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"%s\"/>\n",
                PLOT_X, PLOT_Y, PLOT_SIZE, PLOT_SIZE, INK);

    // The scale bar: one tick step, under the frame's right end.
    double bar = step * scale;
    double bx = PLOT_X + PLOT_SIZE - bar, by = PLOT_Y + PLOT_SIZE + 52;
    s += Format("<path id=\"scalebar\" d=\"M %.2f %.1f v -5 M %.2f %.1f h %.3f v -5\" "
                "stroke=\"%s\" stroke-width=\"2\" fill=\"none\"/>\n",
                bx, by, bx, by, bar, INK);
    s += "<text id=\"scalelabel\" " +
         Format("x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", bx - 6, by) + Metres(step) +
         " m</text>\n";
    if (beyond > 0)
        s += "<text id=\"beyond\" " + Format("x=\"%d\" y=\"%.1f\">", PLOT_X, by) +
             Format("%lld fix%s beyond the frame, up to %.3f m", beyond, beyond == 1 ? "" : "es",
                    all.max) +
             "</text>\n";

    // The figures: the report's, with its table turned so it fits beside.
    Resolution res = InputResolution(in, all.lat);
    long long skipped = in.nofix + in.malformed + in.placeholder + in.repeated + in.unmeasured;
    std::vector<std::string> lines;
    lines.push_back(Format("%s: %lld fixes used, %lld skipped",
                           in.kind == INPUT_NMEA ? "NMEA" : "fix log", all.count, skipped));
    const SurveyFix *first = NULL, *last = NULL;
    TimeSpan(in, &first, &last);
    if (first != NULL) {
        lines.push_back("first    " + FixTime(*first));
        lines.push_back("last     " + FixTime(*last) + " (" + SpanText(last->t - first->t) + ")");
    }
    lines.push_back(Format("mean     %.8f\xc2\xb0%c %.8f\xc2\xb0%c", fabs(all.lat),
                           all.lat < 0 ? 'S' : 'N', fabs(all.lon), all.lon < 0 ? 'W' : 'E'));
    lines.push_back("         " + LogPosition(all.lat, all.lon, std::max(res.minute_decimals, 4)));
    if (all.has_alt)
        lines.push_back(Format("altitude %.*f m", std::max(res.alt_decimals, 0) + 1, all.alt));
    lines.push_back(Format("resolution %.3g m north, %.3g m east", res.north, res.east));
    lines.push_back("");
    std::string head = "metres   ";
    for (const NamedSpread &n : spreads)
        head += Format("%10s", n.name);
    lines.push_back(head);
    const struct {
        const char *label;
        double Spread::*value;
        int needs; // 1: a deviation, from two fixes; 2: one from two altitudes; 3: an altitude
    } rows[] = {{"sd east", &Spread::sd_east, 1}, {"sd north", &Spread::sd_north, 1},
                {"sd up", &Spread::sd_up, 2},     {"CEP50", &Spread::cep50, 0},
                {"CEP95", &Spread::cep95, 0},     {"CEP99", &Spread::cep99, 0},
                {"2DRMS", &Spread::drms2, 1},     {"max", &Spread::max, 0},
                {"up50", &Spread::up50, 3},       {"up95", &Spread::up95, 3}};
    std::string counts = Format("%-9s", "fixes");
    for (const NamedSpread &n : spreads)
        counts += Format("%10lld", n.spread.count);
    lines.push_back(counts);
    for (const auto &row : rows) {
        if (row.needs >= 2 && !all.has_alt) continue;
        std::string t = Format("%-9s", row.label);
        for (const NamedSpread &n : spreads) {
            const Spread &q = n.spread;
            bool known = row.needs == 0 || (row.needs == 1 && q.count > 1) ||
                         (row.needs == 2 && q.alts > 1) || (row.needs == 3 && q.has_alt);
            t += Figure(known, q.*row.value);
        }
        lines.push_back(t);
    }
    if (ShowsRounding(all, res)) {
        lines.push_back("");
        for (const std::string &l : Wrap(ROUNDING_NOTE, FIGURES_WRAP))
            lines.push_back(l);
    }
    double y = FIGURES_Y;
    s += Format("<g id=\"figures\" font-family=\"DejaVu Sans Mono, monospace\" font-size=\"%d\" "
                "xml:space=\"preserve\">\n",
                FIGURES_FONT);
    for (const std::string &line : lines) {
        if (!line.empty()) s += Text(FIGURES_X, y, Escape(line.c_str()));
        y += line.empty() ? FIGURES_STEP / 2.0 : FIGURES_STEP * 0.85;
    }
    s += "</g>\n";
    y += FIGURES_STEP;
    // What the colours mean, the coarsest fixes first.
    std::vector<int> seen;
    for (const SurveyFix &f : in.fixes)
        if (std::find(seen.begin(), seen.end(), f.quality) == seen.end()) seen.push_back(f.quality);
    std::sort(seen.begin(), seen.end(), [](int a, int b) { return Rank(a) < Rank(b); });
    for (int q : seen) {
        s += Format("<circle cx=\"%d\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", FIGURES_X + 5, y - 4,
                    QualityColour(q));
        std::string label = q == QUALITY_UNKNOWN ? "fix (quality not logged)"
                                                 : std::string(QualityName(q)) + " fix";
        s += "<text class=\"legend\" " + Format("x=\"%d\" y=\"%.1f\">", FIGURES_X + 16, y) + label +
             "</text>\n";
        y += FIGURES_STEP;
    }
    if (spreads.size() > 2) {
        s += Format("<circle cx=\"%d\" cy=\"%.1f\" r=\"5\" fill=\"none\" stroke=\"%s\" "
                    "stroke-dasharray=\"3 2\"/>\n",
                    FIGURES_X + 5, y - 4, INK);
        s += Text(FIGURES_X + 16, y, "each quality's CEP50 about its own mean");
        y += FIGURES_STEP;
    }
    const struct {
        const char *colour;
        const char *label;
        double value;
        bool shown;
    } circles[] = {{CEP50_COLOUR, "CEP50 circle", all.cep50, true},
                   {CEP95_COLOUR, "CEP95 circle", all.cep95, true},
                   {DRMS_COLOUR, "2DRMS circle", all.drms2, all.count > 1},
                   {ELLIPSE_COLOUR, "sd ellipse, one deviation east and north", -1, all.count > 1}};
    for (const auto &c : circles) {
        if (!c.shown) continue;
        s += Format("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"%s\" "
                    "stroke-width=\"2\"%s/>\n",
                    FIGURES_X, y - 4, FIGURES_X + 11, y - 4, c.colour,
                    c.value < 0 ? " stroke-dasharray=\"2 2\"" : "");
        s += Text(FIGURES_X + 16, y,
                  c.value < 0 ? std::string(c.label) : Format("%s, %.3f m", c.label, c.value));
        y += FIGURES_STEP;
    }
    if (marks.thin)
        s += Text(FIGURES_X, y + 4,
                  Format("%lld fixes: one mark for every %d px cell they fall in, darker for more",
                         all.count, CELL_PX),
                  " font-size=\"11\"");
    y += FIGURES_STEP;

    // The strips over time, or over the fixes' order when the input has no
    // times: the distance from the mean, then the altitude about its mean.
    bool timed = first != NULL;
    for (const SurveyFix &f : in.fixes)
        timed = timed && f.timed;
    double t0 = timed ? first->t : 0.0;
    double span = timed ? last->t - t0 : (double)(in.fixes.size() - 1);
    if (span <= 0) span = 1;
    TimeAxis axis;
    ChooseAxis(in, timed, t0, span, &axis);
    double gap = std::max(GAP_FACTOR * UsualInterval(in), GAP_MIN_SECONDS);

    int top = std::max((int)y, PLOT_Y + PLOT_SIZE + TIME_GAP);
    std::vector<double> dist(in.fixes.size());
    for (size_t i = 0; i < dist.size(); i++)
        dist[i] = hypot(east[i], north[i]);
    double dmax = outliers ? all.cep99 : all.max;
    double dtop = NiceStep(std::max(dmax, EXTENT_MIN) / 4) * 4;
    double dstep = dtop / 4;
    while (dtop - dstep >= dmax * EXTENT_MARGIN && dtop > dstep)
        dtop -= dstep;
    s += DrawStrip(in, dist, top, 0, dtop,
                   "horizontal distance from the mean (m), dashed: CEP50 and CEP95", axis, t0, gap,
                   {{all.cep50, CEP50_COLOUR}, {all.cep95, CEP95_COLOUR}}, "distance");
    int bottom = top + TIME_H + 50;
    if (all.has_alt) {
        std::vector<double> up(in.fixes.size(), NAN);
        for (size_t i = 0; i < up.size(); i++)
            if (in.fixes[i].has_alt) up[i] = in.fixes[i].alt - all.alt;
        double umax = 0;
        for (double u : up)
            if (!std::isnan(u)) umax = std::max(umax, fabs(u));
        // Outliers up or down leave the scale to the 95 % of the rest.
        if (umax > OUTLIER_FACTOR * 1.4 * all.up95) umax = 1.4 * all.up95;
        double ureach = NiceStep(std::max(umax * EXTENT_MARGIN, EXTENT_MIN) / 2) * 2;
        int utop = bottom + TIME_GAP - 40;
        s += DrawStrip(in, up, utop, -ureach, ureach,
                       "altitude above the mean (m), dashed: up95 above and below", axis, t0, gap,
                       {{all.up95, CEP95_COLOUR}, {-all.up95, CEP95_COLOUR}}, "altitude");
        bottom = utop + TIME_H + 50;
    }
    int height = bottom;

    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
    doc += Format("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" "
                  "height=\"%d\" viewBox=\"0 0 %d %d\">\n",
                  WIDTH, height, WIDTH, height);
    doc += "<title>kestrel-survey: " + Escape(name) + "</title>\n";
    doc += Format("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", WIDTH,
                  height);
    doc += Format("<g %s font-size=\"13\" fill=\"%s\">\n", FONT, INK);
    doc.reserve(doc.size() + s.size() + 16);
    doc += s;
    doc += "</g>\n</svg>\n";
    return doc;
}
