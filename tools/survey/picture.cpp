// The survey as a standalone SVG 1.1 picture: no script, no external file,
// no font that a browser would have to fetch.
#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "survey.h"

// Pixels, and also the viewBox, so one user unit is one pixel at the natural size. The frames
// below are placed by hand inside these bounds.
const int WIDTH = 960;
const int HEIGHT = 800;
// The scatter: a square about the mean.
const int PLOT_X = 60, PLOT_Y = 50, PLOT_SIZE = 460;
// The figures beside it.
const int FIGURES_X = 550, FIGURES_Y = 70, FIGURES_STEP = 19;
// The distance over time under it.
const int TIME_X = 60, TIME_Y = 580, TIME_W = 860, TIME_H = 170;
const int TICKS_MAX = 12; // a scale step gives at most this many ticks per side
const double DOT_RADIUS = 2.5;
const double EXTENT_MARGIN = 1.08; // room past the outermost fix or circle
const double EXTENT_MIN = 0.01;    // metres, when every fix is on the mean

static const char INK[] = "#222222";
static const char GRID[] = "#dddddd";
static const char CEP50_COLOUR[] = "#e6007e";
static const char CEP95_COLOUR[] = "#ff8c00";
static const char FONT[] = "font-family=\"DejaVu Sans, Verdana, sans-serif\"";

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

// Needs at least one fix. SVG paints in document order, so the order in which pieces are appended
// decides what covers what.
std::string Picture(const SurveyInput &in, const char *name) {
    Spread all;
    // The empty list of indices means every fix. Offsets then gives one east and one north entry
    // per fix, in the order of in.fixes, which the loops below index together.
    MeasureSpread(in.fixes, {}, &all);
    std::vector<double> east, north;
    Offsets(in.fixes, all, &east, &north);

    // Half the plot's side, in metres: the outermost fix or the CEP95 circle
    // with a margin, on a round tick step.
    double reach = std::max(std::max(all.max, all.cep95) * EXTENT_MARGIN, EXTENT_MIN);
    // With an outermost fix at 3 m, reach is 3.24 and a sixth of it is 0.54, so step becomes 1,
    // extent 4 and scale 230 / 4 = 57.5 pixels per metre. Dividing by half of TICKS_MAX keeps the
    // ticks to about six on each side of the mean.
    double step = NiceStep(reach / (TICKS_MAX / 2));
    // The small subtraction stops a quotient a hair above a whole number from adding an empty
    // step.
    double extent = ceil(reach / step - 1e-9) * step;
    // extent cannot be zero, because reach is at least EXTENT_MIN even when the fixes coincide.
    double scale = PLOT_SIZE / 2.0 / extent; // pixels per metre
    double cx = PLOT_X + PLOT_SIZE / 2.0, cy = PLOT_Y + PLOT_SIZE / 2.0;

    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
    s += Format("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" "
                "height=\"%d\" viewBox=\"0 0 %d %d\">\n",
                WIDTH, HEIGHT, WIDTH, HEIGHT);
    s += "<title>kestrel-survey: " + Escape(name) + "</title>\n";
    s += Format("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", WIDTH,
                HEIGHT);
    // Font and ink set on this group are inherited by everything inside it; it is closed at the
    // very end of the document.
    s += Format("<g %s font-size=\"13\" fill=\"%s\">\n", FONT, INK);
    s += Text(PLOT_X, 30, "Fixes about their mean: " + Escape(name), " font-size=\"15\"");

    // Grid, ticks and their labels in metres.
    s += Format("<g stroke=\"%s\" stroke-width=\"1\">\n", GRID);
    // extent is a whole number of steps, but the division may land just beside it, so it is
    // rounded rather than truncated.
    int ticks = (int)lround(extent / step);
    // The two outermost lines are left out, as the frame is drawn there.
    for (int k = -ticks + 1; k < ticks; k++) {
        double p = k * step * scale;
        s += Format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\"/>\n", cx + p, PLOT_Y, cx + p,
                    PLOT_Y + PLOT_SIZE);
        // SVG's y axis points down, so north is subtracted from cy here and wherever a northing is
        // plotted.
        s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\"/>\n", PLOT_X, cy - p,
                    PLOT_X + PLOT_SIZE, cy - p);
    }
    s += "</g>\n";
    s += Format("<g stroke=\"%s\" stroke-width=\"1\">\n", INK);
    // Unlike the grid, the tick marks include both ends.
    for (int k = -ticks; k <= ticks; k++) {
        double p = k * step * scale;
        s += Format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\"/>\n", cx + p,
                    PLOT_Y + PLOT_SIZE, cx + p, PLOT_Y + PLOT_SIZE + 5);
        s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\"/>\n", PLOT_X - 5, cy - p,
                    PLOT_X, cy - p);
    }
    s += "</g>\n";
    // Every other label when they would crowd each other.
    int every = ticks > TICKS_MAX / 2 ? 2 : 1;
    for (int k = -ticks; k <= ticks; k += every) {
        double p = k * step * scale;
        s += Text(cx + p, PLOT_Y + PLOT_SIZE + 19, Metres(k * step), " text-anchor=\"middle\"");
        // The 4 pixels lower the baseline so that the digits sit level with their tick.
        s += Text(PLOT_X - 8, cy - p + 4, Metres(k * step), " text-anchor=\"end\"");
    }
    s += Text(cx, PLOT_Y + PLOT_SIZE + 36, "east of the mean (m)", " text-anchor=\"middle\"");
    // Moved first and then turned about its own origin, which Text cannot express with its x and
    // y.
    s += Format("<text transform=\"translate(%d %.1f) rotate(-90)\" "
                "text-anchor=\"middle\">north of the mean (m)</text>\n",
                16, cy);

    // The fixes, then the circles over them, all inside the frame.
    s += Format("<clipPath id=\"inside\"><rect x=\"%d\" y=\"%d\" width=\"%d\" "
                "height=\"%d\"/></clipPath>\n",
                PLOT_X, PLOT_Y, PLOT_SIZE, PLOT_SIZE);
    s += "<g clip-path=\"url(#inside)\" stroke=\"none\">\n";
    // Dots are painted in input order, so a later fix covers an earlier one at the same spot.
    for (size_t i = 0; i < in.fixes.size(); i++)
        s += Format("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.1f\" fill=\"%s\"/>\n",
                    cx + east[i] * scale, cy - north[i] * scale, DOT_RADIUS,
                    QualityColour(in.fixes[i].quality));
    s += "</g>\n";
    s += Format("<g fill=\"none\" stroke-width=\"2\">\n"
                "<circle id=\"cep50\" cx=\"%.2f\" cy=\"%.2f\" r=\"%.3f\" stroke=\"%s\"/>\n"
                "<circle id=\"cep95\" cx=\"%.2f\" cy=\"%.2f\" r=\"%.3f\" stroke=\"%s\"/>\n"
                "</g>\n",
                cx, cy, all.cep50 * scale, CEP50_COLOUR, cx, cy, all.cep95 * scale, CEP95_COLOUR);
    // A cross with arms of 5 pixels on the mean itself.
    s += Format("<path d=\"M %.1f %.1f h 10 M %.1f %.1f v 10\" stroke=\"%s\"/>\n", cx - 5, cy, cx,
                cy - 5, INK);
    s += Format("<rect id=\"frame\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"%s\"/>\n",
                PLOT_X, PLOT_Y, PLOT_SIZE, PLOT_SIZE, INK);

    // The scale bar: one tick step, under the frame's right end.
    double bar = step * scale;
    // The bar ends flush with the frame at x = 520. At 1 m per step and 57.5 pixels per metre it
    // starts at 462.5.
    double bx = PLOT_X + PLOT_SIZE - bar, by = PLOT_Y + PLOT_SIZE + 52;
    // Two strokes: the left end mark, then the base line running on into the right end mark.
    s += Format("<path id=\"scalebar\" d=\"M %.2f %.1f v -5 M %.2f %.1f h %.3f v -5\" "
                "stroke=\"%s\" stroke-width=\"2\" fill=\"none\"/>\n",
                bx, by, bx, by, bar, INK);
    s += "<text id=\"scalelabel\" " +
         Format("x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", bx - 6, by) + Metres(step) +
         " m</text>\n";

    // The figures: the report's, with its table turned so it fits beside.
    std::vector<NamedSpread> spreads = Spreads(in);
    // Taken at the mean latitude, because the length of a degree of longitude depends on it.
    Resolution res = InputResolution(in, all.lat);
    // The same sum as in Report, so keep the two together when a counter is added. The last two
    // counters are raised only by ReadNmea and add nothing for a fix log.
    long long skipped = in.nofix + in.malformed + in.placeholder + in.repeated + in.unmeasured;
    std::vector<std::string> lines;
    lines.push_back(Format("%s: %lld fixes used, %lld skipped",
                           in.kind == INPUT_NMEA ? "NMEA" : "fix log", all.count, skipped));
    const SurveyFix *first = NULL, *last = NULL;
    TimeSpan(in, &first, &last);
    // Stays NULL when no fix carries a time; the two lines are then left out.
    if (first != NULL) {
        lines.push_back("first    " + FixTime(*first));
        lines.push_back("last     " + FixTime(*last) + Format(" (%.0f s)", last->t - first->t));
    }
    // The sign is shown by the hemisphere letter, so the number is printed without it.
    lines.push_back(Format("mean     %.8f\xc2\xb0%c %.8f\xc2\xb0%c", fabs(all.lat),
                           all.lat < 0 ? 'S' : 'N', fabs(all.lon), all.lon < 0 ? 'W' : 'E'));
    // At least four decimals of minutes even for coarser input, as a mean can be finer than the
    // fixes it comes from.
    lines.push_back("         " + LogPosition(all.lat, all.lon, std::max(res.minute_decimals, 4)));
    if (all.has_alt)
        lines.push_back(Format("altitude %.*f m", std::max(res.alt_decimals, 0) + 1, all.alt));
    lines.push_back(Format("resolution %.3g m north, %.3g m east", res.north, res.east));
    lines.push_back("");
    std::string head = "metres    ";
    for (const NamedSpread &n : spreads)
        head += Format("%10s", n.name);
    lines.push_back(head);
    // Each row names a member of Spread, so one loop prints a figure across all columns. A new
    // double in Spread needs only a line here to appear.
    const struct {
        const char *label;
        double Spread::*value;
    } rows[] = {{"sd east", &Spread::sd_east}, {"sd north", &Spread::sd_north},
                {"sd up", &Spread::sd_up},     {"CEP50", &Spread::cep50},
                {"CEP95", &Spread::cep95},     {"2DRMS", &Spread::drms2},
                {"max", &Spread::max}};
    // Done apart from the table below, since the count is an integer and does not fit a pointer to
    // a double member.
    lines.push_back(Format("%-10s", "fixes") + [&] {
        std::string t;
        for (const NamedSpread &n : spreads)
            t += Format("%10lld", n.spread.count);
        return t;
    }());
    for (const auto &row : rows) {
        // Without altitudes sd_up is a mere 0, which would read as a perfect height.
        if (row.value == &Spread::sd_up && !all.has_alt) continue;
        std::string t = Format("%-10s", row.label);
        for (const NamedSpread &n : spreads)
            t += Format("%10.3f", n.spread.*row.value);
        lines.push_back(t);
    }
    double y = FIGURES_Y;
    // xml:space keeps the runs of blanks that line up the columns, and the monospaced font makes
    // them fit.
    s += "<g font-family=\"DejaVu Sans Mono, monospace\" font-size=\"11\" "
         "xml:space=\"preserve\">\n";
    for (const std::string &line : lines) {
        if (!line.empty()) s += Text(FIGURES_X, y, Escape(line.c_str()));
        // An empty line takes 9.5 pixels, any other 16.15.
        y += line.empty() ? FIGURES_STEP / 2.0 : FIGURES_STEP * 0.85;
    }
    s += "</g>\n";
    y += FIGURES_STEP;
    // What the colours mean.
    std::vector<int> seen;
    for (const SurveyFix &f : in.fixes)
        if (std::find(seen.begin(), seen.end(), f.quality) == seen.end()) seen.push_back(f.quality);
    // Sorted so that the legend does not depend on which quality came first in the input.
    std::sort(seen.begin(), seen.end());
    for (int q : seen) {
        s += Format("<circle cx=\"%d\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", FIGURES_X + 5, y - 4,
                    QualityColour(q));
        s += Text(FIGURES_X + 16, y,
                  q == QUALITY_UNKNOWN ? "fix (quality not logged)"
                                       : std::string(QualityName(q)) + " fix");
        y += FIGURES_STEP;
    }
    const struct {
        const char *colour;
        const char *label;
        double value;
    } circles[] = {{CEP50_COLOUR, "CEP50", all.cep50}, {CEP95_COLOUR, "CEP95", all.cep95}};
    for (const auto &c : circles) {
        s += Format("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"%s\" "
                    "stroke-width=\"2\"/>\n",
                    FIGURES_X, y - 4, FIGURES_X + 11, y - 4, c.colour);
        s += Text(FIGURES_X + 16, y, Format("%s circle, %.3f m", c.label, c.value));
        y += FIGURES_STEP;
    }

    // Distance from the mean over time, or over the fixes' order when the
    // input has no times.
    bool timed = true;
    // A single fix without a time puts the whole axis on fix numbers, as the two scales cannot be
    // mixed.
    for (const SurveyFix &f : in.fixes)
        timed = timed && f.timed;
    // first and last are followed only when timed holds; with at least one fix, that means
    // TimeSpan has found them.
    double t0 = timed ? first->t : 0.0;
    // One less than the number of fixes, so that the last one falls on the right edge.
    double span = timed ? last->t - t0 : (double)(in.fixes.size() - 1);
    // One fix, or several at one instant, would otherwise mean a division by zero in px and a zero
    // passed to NiceStep.
    if (span <= 0) span = 1;
    double tstep = NiceStep(span / 8);
    // Four round steps that reach the largest distance.
    double dtop = NiceStep(std::max(all.max, EXTENT_MIN) / 4) * 4;
    double dstep = dtop / 4;
    // Drops steps that would stay empty. With a maximum of 2.2 m the step is 1 and the top 4;
    // since 3 is still above 2.2 * 1.08 = 2.376 the top falls to 3, and 2 would be too low. The
    // second condition leaves at least one step when every distance is 0.
    while (dtop - dstep >= all.max * EXTENT_MARGIN && dtop > dstep)
        dtop -= dstep;
    // Both captured by reference: px and py use the final span and dtop, so these must not change
    // from here on.
    auto px = [&](double v) { return TIME_X + v / span * TIME_W; };
    auto py = [&](double d) { return TIME_Y + TIME_H - d / dtop * TIME_H; };
    s += Format("<g stroke=\"%s\">\n", GRID);
    // Half a step of slack, because repeated addition may overshoot dtop slightly and lose the top
    // line.
    for (double d = dstep; d < dtop + dstep / 2; d += dstep)
        s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\"/>\n", TIME_X, py(d),
                    TIME_X + TIME_W, py(d));
    s += "</g>\n";
    // Starts at 0, unlike the grid, whose zero line is the frame's lower edge.
    for (double d = 0; d < dtop + dstep / 2; d += dstep)
        s += Text(TIME_X - 8, py(d) + 4, Metres(d), " text-anchor=\"end\"");
    for (double v = 0; v <= span * (1 + 1e-9); v += tstep) {
        s += Format("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"%s\"/>\n", px(v),
                    TIME_Y + TIME_H, px(v), TIME_Y + TIME_H + 5, INK);
        s += Text(px(v), TIME_Y + TIME_H + 19, Metres(v), " text-anchor=\"middle\"");
    }
    s += Text(TIME_X + TIME_W / 2.0, TIME_Y + TIME_H + 36,
              timed ? "seconds from the first fix" : "fix number", " text-anchor=\"middle\"");
    s += Text(TIME_X, TIME_Y - 10, "horizontal distance from the mean (m)");
    std::string line;
    // Joins the fixes in input order, not sorted by time, so a small step back of the receiver's
    // clock shows as a line turning back.
    for (size_t i = 0; i < in.fixes.size(); i++) {
        double v = timed ? in.fixes[i].t - t0 : (double)i;
        line += Format("%s%.2f,%.2f", line.empty() ? "" : " ", px(v), py(hypot(east[i], north[i])));
    }
    s +=
        "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"/>\n";
    // A second pass so that the dots lie on top of the line instead of under it.
    for (size_t i = 0; i < in.fixes.size(); i++) {
        double v = timed ? in.fixes[i].t - t0 : (double)i;
        s += Format("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"1.8\" fill=\"%s\"/>\n", px(v),
                    py(hypot(east[i], north[i])), QualityColour(in.fixes[i].quality));
    }
    // The CEP radii again, as heights on the distance axis in the colours of their circles: about
    // half of the dots lie below this one and about 95 in 100 below the next.
    s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\" stroke=\"%s\" "
                "stroke-dasharray=\"6 3\"/>\n",
                TIME_X, py(all.cep50), TIME_X + TIME_W, py(all.cep50), CEP50_COLOUR);
    s += Format("<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\" stroke=\"%s\" "
                "stroke-dasharray=\"6 3\"/>\n",
                TIME_X, py(all.cep95), TIME_X + TIME_W, py(all.cep95), CEP95_COLOUR);
    s += Format("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"%s\"/>\n",
                TIME_X, TIME_Y, TIME_W, TIME_H, INK);
    s += "</g>\n</svg>\n";
    return s;
}
