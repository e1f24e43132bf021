// mkassets OUTDIR: draws the panel's background (navpix2.jpg) and its sprite
// sheet (navpix1.png) from code, so no binary image ever lives in the source
// tree and every build produces the same bytes.
//
// The background's layout mirrors the widget tables in panel/panel.cpp: dark
// text is only ever drawn on the pale plates, so if a widget moves there, the
// plate behind it has to move here too.

#include <errno.h>
#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <png.h>

const int PANEL_W = 640;
const int PANEL_H = 480;
const int SHEET_W = 178;
const int SHEET_H = 100;
const int CELL_W = 89;
const int CELL_H = 25;
const int JPEG_QUALITY = 92;
const int PATH_CAP = 4096;
const int ICON_SIZE = 48;      // the hicolor theme's 48x48/apps, which every theme has
const int ICON_SIZE_MAX = 256; // the largest icon drawn; desktops scale the SVG beyond
// Below this much coverage a sprite pixel stays the colour key; above it the
// pixel is opaque, already blended against the colour it will sit on.
const float COVER_MIN = 0.02f;

struct Rgb {
    float r, g, b;
};

// A float canvas; cover, when present, records how much of each pixel the
// drawn shapes claim, which is what decides a sprite's transparent area.
struct Canvas {
    int w;
    int h;
    Rgb *px;
    float *cover;
};

struct Box {
    int x, y, w, h;
};

// The screen rectangles the program fills white itself (panel/panel.cpp).
const Box ENTRY_BOXES[] = {
    {15, 359, 525, 25},  {190, 160, 110, 25}, {190, 190, 90, 25},
    {190, 220, 160, 25}, {190, 250, 160, 25}, {190, 280, 40, 25},
    {110, 385, 430, 25}, {190, 310, 350, 25}, {190, 430, 160, 25},
};
const int N_ENTRY_BOXES = (int)(sizeof ENTRY_BOXES / sizeof ENTRY_BOXES[0]);
const Box EXIT_BUTTON = {10, 430, 89, 25};
const Box FIX_LAMP = {470, 277, 89, 25};
const int LABEL_ROW_FIRST = 160;
const int LABEL_ROW_STEP = 30;
const int LABEL_ROWS = 6;

// Palette. The console face is a deep blue-graphite; everything that carries
// dark text is a pale, slightly warm aluminium so RGB(25,25,25) reads on it.
const Rgb FACE_TOP = {46, 54, 66};
const Rgb FACE_BOTTOM = {27, 32, 41};
const Rgb BAY_TOP = {21, 25, 32};
const Rgb BAY_BOTTOM = {30, 36, 45};
const Rgb DECK_TOP = {56, 65, 78};
const Rgb DECK_BOTTOM = {41, 48, 59};
const Rgb METAL = {208, 210, 207};
const Rgb PLATE_TOP = {214, 216, 211};
const Rgb PLATE_BOTTOM = {192, 195, 190};
const Rgb SOCKET = {22, 25, 31};
const Rgb WHITE = {255, 255, 255};
const Rgb BLACK = {0, 0, 0};
const Rgb KEY = {0, 255, 255};

const Rgb BUTTON_EDGE = {38, 41, 46};
const Rgb BUTTON_LIGHT = {247, 247, 244};
const Rgb BUTTON_SHADE = {118, 122, 127};
const Rgb BUTTON_TOP = {226, 228, 226};
const Rgb BUTTON_BOTTOM = {190, 193, 192};
const Rgb PRESSED_TOP = {176, 179, 180};
const Rgb PRESSED_BOTTOM = {188, 191, 191};
const Rgb PRESSED_SHADE = {92, 96, 101};
const Rgb PRESSED_LIGHT = {214, 216, 214};

struct LensTint {
    Rgb centre, mid, edge;
    float glow; // strength of the halo round the bezel; 0 for none
    Rgb halo;
};
const LensTint LENS_OFF = {{74, 78, 62}, {48, 52, 42}, {20, 23, 19}, 0.0f, {0, 0, 0}};
const LensTint LENS_AMBER = {{255, 238, 176}, {250, 168, 38}, {168, 86, 8}, 0.0f, {0, 0, 0}};
const LensTint LENS_GREEN = {{228, 255, 218}, {84, 236, 92}, {18, 138, 38}, 0.7f, {120, 255, 120}};

static float clampf(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

static Rgb mix(Rgb a, Rgb b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

static Rgb shift(Rgb a, float d) {
    return {a.r + d, a.g + d, a.b + d};
}

// Integer hash noise in [-1, 1]: fixed per pixel, so the grain is the same on
// every run and on every machine.
static float noise(int x, int y, unsigned seed) {
    unsigned h = (unsigned)x * 374761393u + (unsigned)y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return (float)(h & 0xffffu) / 32767.5f - 1.0f;
}

static void put(Canvas *c, int x, int y, Rgb col, float a) {
    if (x < 0 || y < 0 || x >= c->w || y >= c->h || a <= 0.0f) return;
    a = clampf(a, 0.0f, 1.0f);
    Rgb *p = &c->px[y * c->w + x];
    *p = mix(*p, col, a);
    if (c->cover != NULL && c->cover[y * c->w + x] < a) c->cover[y * c->w + x] = a;
}

static Rgb get(const Canvas *c, int x, int y) {
    return c->px[y * c->w + x];
}

static void vgradient(Canvas *c, int x0, int y0, int x1, int y1, Rgb top, Rgb bottom) {
    for (int y = y0; y < y1; y++) {
        float t = y1 - y0 > 1 ? (float)(y - y0) / (float)(y1 - y0 - 1) : 0.0f;
        for (int x = x0; x < x1; x++)
            put(c, x, y, mix(top, bottom, t), 1.0f);
    }
}

// Coverage of the pixel at (x, y) by a rounded rectangle, anti-aliased over
// one pixel from its signed distance.
static float rrect_cover(float x0, float y0, float x1, float y1, float r, int x, int y) {
    float hx = (x1 - x0) * 0.5f;
    float hy = (y1 - y0) * 0.5f;
    float qx = fabsf((float)x + 0.5f - (x0 + hx)) - (hx - r);
    float qy = fabsf((float)y + 0.5f - (y0 + hy)) - (hy - r);
    float ox = qx > 0.0f ? qx : 0.0f;
    float oy = qy > 0.0f ? qy : 0.0f;
    float inside = qx > qy ? qx : qy;
    float d = sqrtf(ox * ox + oy * oy) + (inside < 0.0f ? inside : 0.0f) - r;
    return clampf(0.5f - d, 0.0f, 1.0f);
}

static void rrect(Canvas *c, float x0, float y0, float x1, float y1, float r, Rgb top, Rgb bottom,
                  float alpha) {
    for (int y = (int)floorf(y0) - 1; y <= (int)ceilf(y1); y++) {
        float t = clampf(((float)y + 0.5f - y0) / (y1 - y0), 0.0f, 1.0f);
        Rgb col = mix(top, bottom, t);
        for (int x = (int)floorf(x0) - 1; x <= (int)ceilf(x1); x++)
            put(c, x, y, col, alpha * rrect_cover(x0, y0, x1, y1, r, x, y));
    }
}

// A raised plate lit from the upper left: a soft drop shadow, a dark lower
// right lip, a bright upper left lip, then the face.
static void raised_plate(Canvas *c, float x0, float y0, float x1, float y1, float r, Rgb top,
                         Rgb bottom) {
    rrect(c, x0 + 1, y0 + 2, x1 + 2, y1 + 3, r + 1, BLACK, BLACK, 0.28f);
    rrect(c, x0, y0, x1 + 1, y1 + 1, r, shift(bottom, -70), shift(bottom, -70), 1.0f);
    rrect(c, x0, y0, x1, y1, r, shift(top, 38), shift(top, 20), 1.0f);
    rrect(c, x0 + 1, y0 + 1, x1, y1, r - 1, top, bottom, 1.0f);
}

// Streaks that run along x, as on brushed aluminium; mostly per row so they
// read as horizontal grain, with a slow drift along the row.
static void brush(Canvas *c, int x0, int y0, int x1, int y1, float amp, unsigned seed) {
    for (int y = y0; y < y1; y++) {
        float row = noise(0, y, seed);
        for (int x = x0; x < x1; x++) {
            int cell = x / 24;
            float f = (float)(x % 24) / 24.0f;
            float drift = noise(cell, y, seed + 1) * (1 - f) + noise(cell + 1, y, seed + 1) * f;
            float grain = noise(x, y, seed + 2);
            float d = amp * (0.55f * row + 0.3f * drift + 0.15f * grain);
            put(c, x, y, shift(get(c, x, y), d), 1.0f);
        }
    }
}

// Faint per-pixel grain keeps the large gradients from banding once JPEG
// quantises them.
static void grain(Canvas *c, float amp, unsigned seed) {
    for (int y = 0; y < c->h; y++)
        for (int x = 0; x < c->w; x++)
            put(c, x, y, shift(get(c, x, y), amp * noise(x, y, seed)), 1.0f);
}

static void hline(Canvas *c, int x0, int x1, int y, Rgb col, float a) {
    for (int x = x0; x < x1; x++)
        put(c, x, y, col, a);
}

static void engraved_hline(Canvas *c, int x0, int x1, int y, float depth) {
    hline(c, x0, x1, y, BLACK, 0.32f * depth);
    hline(c, x0, x1, y + 1, WHITE, 0.30f * depth);
}

// The recessed seat round an entry box or the button: the upper and left walls
// fall in shadow, the lower and right walls catch the light, and a dark seam
// rings the opening.
static void bezel(Canvas *c, Box b, int depth) {
    int right = b.x + b.w - 1;
    int bottom = b.y + b.h - 1;
    for (int y = b.y - depth; y <= bottom + depth; y++) {
        for (int x = b.x - depth; x <= right + depth; x++) {
            int dl = b.x - x, dr = x - right, dt = b.y - y, db = y - bottom;
            int k = dl;
            if (dr > k) k = dr;
            if (dt > k) k = dt;
            if (db > k) k = db;
            if (k <= 0) continue;
            bool shade = dt == k || dl == k;
            if (k == 1) {
                put(c, x, y, BLACK, shade ? 0.78f : 0.62f);
            } else {
                float s = k == depth ? 0.28f : 0.5f;
                put(c, x, y, shade ? BLACK : WHITE, shade ? s : s * 0.85f);
            }
        }
    }
}

static void fill_box(Canvas *c, Box b, Rgb col) {
    for (int y = b.y; y < b.y + b.h; y++)
        for (int x = b.x; x < b.x + b.w; x++)
            put(c, x, y, col, 1.0f);
}

// Coverage of a pixel by a disc, anti-aliased over one pixel.
static float disc_cover(float cx, float cy, float r, int x, int y) {
    float dx = (float)x + 0.5f - cx;
    float dy = (float)y + 0.5f - cy;
    return clampf(r - sqrtf(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
}

static void disc(Canvas *c, float cx, float cy, float r, Rgb col, float alpha) {
    for (int y = (int)(cy - r) - 2; y <= (int)(cy + r) + 2; y++)
        for (int x = (int)(cx - r) - 2; x <= (int)(cx + r) + 2; x++)
            put(c, x, y, col, alpha * disc_cover(cx, cy, r, x, y));
}

// A countersunk slotted screw head; the slot angle varies so a row of them
// does not look stamped.
static void screw(Canvas *c, float cx, float cy, float angle) {
    disc(c, cx + 0.6f, cy + 0.8f, 5.2f, BLACK, 0.35f);
    disc(c, cx, cy, 4.8f, {20, 22, 26}, 1.0f);
    for (int y = (int)cy - 6; y <= (int)cy + 6; y++) {
        for (int x = (int)cx - 6; x <= (int)cx + 6; x++) {
            float dx = (float)x + 0.5f - cx, dy = (float)y + 0.5f - cy;
            float t = clampf(0.5f + (dx + dy) / 10.0f, 0.0f, 1.0f);
            put(c, x, y, mix(Rgb{172, 176, 178}, Rgb{82, 86, 92}, t),
                disc_cover(cx, cy, 4.0f, x, y));
        }
    }
    float ux = cosf(angle), uy = sinf(angle);
    for (int y = (int)cy - 5; y <= (int)cy + 5; y++) {
        for (int x = (int)cx - 5; x <= (int)cx + 5; x++) {
            float dx = (float)x + 0.5f - cx, dy = (float)y + 0.5f - cy;
            float across = fabsf(-uy * dx + ux * dy);
            float along = fabsf(ux * dx + uy * dy);
            float a = clampf(1.3f - across, 0.0f, 1.0f) * clampf(3.6f - along, 0.0f, 1.0f);
            put(c, x, y, {34, 36, 40}, a * disc_cover(cx, cy, 4.0f, x, y));
        }
    }
}

// A vent slot pressed into the face: a dark well with a lit lower lip.
static void slot(Canvas *c, float x0, float y0, float x1, float y1) {
    rrect(c, x0, y0 + 1, x1, y1 + 1, 2.0f, WHITE, WHITE, 0.10f);
    rrect(c, x0, y0, x1, y1, 2.0f, {8, 10, 13}, {16, 19, 24}, 1.0f);
}

static void draw_background(Canvas *c) {
    vgradient(c, 0, 0, PANEL_W, PANEL_H, FACE_TOP, FACE_BOTTOM);

    // Title band: the title text is dark, so the strip behind it is metal.
    vgradient(c, 0, 0, PANEL_W, 29, shift(METAL, 8), shift(METAL, -10));
    brush(c, 0, 0, PANEL_W, 29, 5.0f, 11);
    hline(c, 0, PANEL_W, 0, WHITE, 0.45f);
    hline(c, 0, PANEL_W, 27, BLACK, 0.25f);
    hline(c, 0, PANEL_W, 28, BLACK, 0.70f);
    hline(c, 0, PANEL_W, 29, BLACK, 0.40f);
    hline(c, 0, PANEL_W, 30, BLACK, 0.18f);
    // An engraved outline frames the title without crossing its glyphs.
    rrect(c, 254, 3, 386, 26, 4.0f, BLACK, BLACK, 0.22f);
    rrect(c, 255, 4, 386, 26, 3.5f, WHITE, WHITE, 0.35f);
    rrect(c, 255, 4, 385, 25, 3.0f, shift(METAL, 4), shift(METAL, -6), 1.0f);
    brush(c, 257, 6, 384, 24, 3.0f, 12);
    screw(c, 14, 14, 0.6f);
    screw(c, 626, 14, 2.1f);

    // Upper bay: a shallow recess; the satellite bars and the sky plot right
    // of them (PLANO_X in panel/bahia.h) are drawn in it by the program.
    rrect(c, 22, 40, 619, 139, 6.0f, WHITE, WHITE, 0.10f);
    rrect(c, 21, 39, 618, 138, 6.0f, BLACK, BLACK, 0.55f);
    rrect(c, 23, 41, 618, 138, 5.0f, BAY_TOP, BAY_BOTTOM, 1.0f);
    for (int y = 44; y < 136; y += 3)
        hline(c, 26, 615, y, WHITE, 0.018f);
    // Signal scale for the satellite bars (BARRA_BASE_Y and BARRA_PX_DB in
    // panel/bahia.h): a baseline under them and a faint line every 10 dB-Hz.
    hline(c, 28, 463, 118, WHITE, 0.28f);
    hline(c, 28, 463, 119, BLACK, 0.35f);
    for (int db = 10; db <= 50; db += 10)
        hline(c, 28, 463, 117 - db, WHITE, db % 20 == 0 ? 0.08f : 0.045f);

    // Instrument deck carrying the labelled readouts.
    raised_plate(c, 14, 147, 626, 345, 6.0f, DECK_TOP, DECK_BOTTOM);
    screw(c, 24, 157, 0.3f);
    screw(c, 616, 157, 1.2f);
    screw(c, 24, 335, 2.4f);
    screw(c, 616, 335, 0.9f);

    // Label plate: its rows are engraved so each label sits in its own strip.
    raised_plate(c, 32, 153, 183, 340, 3.0f, PLATE_TOP, PLATE_BOTTOM);
    brush(c, 33, 154, 183, 340, 2.5f, 21);
    for (int i = 1; i < LABEL_ROWS; i++)
        engraved_hline(c, 38, 178, LABEL_ROW_FIRST + LABEL_ROW_STEP * i - 4, 0.9f);

    // Annunciator plate behind the fix lamp and its label.
    raised_plate(c, 462, 269, 591, 304, 3.0f, PLATE_TOP, PLATE_BOTTOM);
    brush(c, 463, 270, 591, 304, 2.5f, 31);

    // Data strip holding the two raw-sentence boxes.
    raised_plate(c, 6, 351, 553, 418, 4.0f, PLATE_TOP, PLATE_BOTTOM);
    brush(c, 7, 352, 553, 418, 2.5f, 41);
    screw(c, 597, 384, 1.7f);
    for (int i = 0; i < 3; i++) {
        float y = 360.0f + 18.0f * (float)i;
        slot(c, 566, y, 580, y + 6);
    }

    // Footer: the button socket and the port box sit in the bare face.
    engraved_hline(c, 6, 634, 423, 0.8f);
    Box socket = EXIT_BUTTON;
    bezel(c, socket, 3);
    fill_box(c, socket, SOCKET);
    screw(c, 616, 444, 0.4f);

    for (int i = 0; i < N_ENTRY_BOXES; i++)
        bezel(c, ENTRY_BOXES[i], 3);
    for (int i = 0; i < N_ENTRY_BOXES; i++)
        fill_box(c, ENTRY_BOXES[i], WHITE);

    grain(c, 1.1f, 7);
}

// Button cell; pressed flips the bevel, darkens the face and moves the face's
// gloss a pixel down and right, the way a pressed key sinks.
static void draw_button(Canvas *c, int ox, int oy, bool pressed) {
    float x0 = (float)ox, y0 = (float)oy;
    float x1 = x0 + CELL_W, y1 = y0 + CELL_H;
    rrect(c, x0, y0, x1, y1, 3.0f, BUTTON_EDGE, BUTTON_EDGE, 1.0f);
    if (!pressed) {
        rrect(c, x0 + 1, y0 + 1, x1 - 1, y1 - 1, 2.5f, BUTTON_SHADE, BUTTON_SHADE, 1.0f);
        rrect(c, x0 + 1, y0 + 1, x1 - 3, y1 - 3, 2.5f, BUTTON_LIGHT, BUTTON_LIGHT, 1.0f);
        rrect(c, x0 + 3, y0 + 3, x1 - 3, y1 - 3, 1.5f, BUTTON_TOP, BUTTON_BOTTOM, 1.0f);
        rrect(c, x0 + 4, y0 + 3, x1 - 4, y0 + 10, 1.5f, WHITE, WHITE, 0.22f);
    } else {
        rrect(c, x0 + 1, y0 + 1, x1 - 1, y1 - 1, 2.5f, PRESSED_LIGHT, PRESSED_LIGHT, 1.0f);
        rrect(c, x0 + 1, y0 + 1, x1 - 2, y1 - 2, 2.5f, PRESSED_SHADE, PRESSED_SHADE, 1.0f);
        rrect(c, x0 + 3, y0 + 3, x1 - 2, y1 - 2, 1.5f, PRESSED_TOP, PRESSED_BOTTOM, 1.0f);
        rrect(c, x0 + 5, y0 + 4, x1 - 3, y0 + 11, 1.5f, WHITE, WHITE, 0.10f);
    }
}

// Lamp cell: a domed lens in a bright bezel at the left of the cell; the rest
// of the cell is left to the colour key so the label lands on the plate.
static void draw_lamp(Canvas *c, int ox, int oy, const LensTint *tint) {
    const float cx = (float)ox + 13.0f;
    const float cy = (float)oy + 12.5f;
    const float bezel_r = 11.0f;
    const float lens_r = 9.0f;
    if (tint->glow > 0.0f) {
        // The halo stays inside the cell: the sheet's neighbours must not pick
        // up any of it.
        for (int y = oy; y < oy + CELL_H; y++) {
            for (int x = ox; x < ox + 26; x++) {
                float dx = (float)x + 0.5f - cx, dy = (float)y + 0.5f - cy;
                float d = sqrtf(dx * dx + dy * dy);
                float a = tint->glow * clampf((12.8f - d) / 2.2f, 0.0f, 1.0f);
                put(c, x, y, tint->halo, a);
            }
        }
    }
    disc(c, cx + 0.4f, cy + 0.5f, bezel_r, {24, 26, 30}, 1.0f);
    for (int y = oy; y < oy + CELL_H; y++) {
        for (int x = ox; x < ox + 26; x++) {
            float dx = (float)x + 0.5f - cx, dy = (float)y + 0.5f - cy;
            float t = clampf(0.5f + (dx + dy) / (2.4f * bezel_r), 0.0f, 1.0f);
            Rgb ring = mix(Rgb{226, 228, 226}, Rgb{70, 73, 78}, t);
            put(c, x, y, ring, disc_cover(cx, cy, bezel_r - 0.6f, x, y));
        }
    }
    disc(c, cx, cy, lens_r + 0.5f, {14, 15, 16}, 1.0f);
    for (int y = oy; y < oy + CELL_H; y++) {
        for (int x = ox; x < ox + 26; x++) {
            float a = disc_cover(cx, cy, lens_r, x, y);
            if (a <= 0.0f) continue;
            float dx = (float)x + 0.5f - cx, dy = (float)y + 0.5f - cy;
            // The dome's brightest point sits up and left, towards the light.
            float hx = dx + 0.22f * lens_r, hy = dy + 0.28f * lens_r;
            float r = clampf(sqrtf(hx * hx + hy * hy) / (1.25f * lens_r), 0.0f, 1.0f);
            Rgb col = r < 0.5f ? mix(tint->centre, tint->mid, r / 0.5f)
                               : mix(tint->mid, tint->edge, (r - 0.5f) / 0.5f);
            float rim = sqrtf(dx * dx + dy * dy) / lens_r;
            if (tint->glow > 0.0f)
                col = mix(col, tint->halo, 0.35f * clampf((rim - 0.72f) / 0.28f, 0.0f, 1.0f));
            put(c, x, y, col, a);
            // Specular highlight on the glass, and a faint reflected light
            // along the lower right of the dome.
            float sx = (dx + 0.36f * lens_r) / (0.30f * lens_r);
            float sy = (dy + 0.42f * lens_r) / (0.22f * lens_r);
            float shine = clampf(1.0f - sqrtf(sx * sx + sy * sy), 0.0f, 1.0f);
            put(c, x, y, WHITE, a * 0.85f * shine);
            float low = clampf((dx + dy) / (1.2f * lens_r) - 0.55f, 0.0f, 1.0f) *
                        clampf((rim - 0.6f) / 0.4f, 0.0f, 1.0f);
            put(c, x, y, WHITE, a * 0.18f * low);
        }
    }
}

// Each cell is drawn over the colour it will sit on, so edge blending looks
// right on screen; only then does the untouched area become the colour key.
static void draw_sheet(Canvas *c) {
    for (int i = 0; i < c->w * c->h; i++)
        c->px[i] = KEY;
    Rgb plate = mix(PLATE_TOP, PLATE_BOTTOM, (float)(FIX_LAMP.y + CELL_H / 2 - 269) / 35.0f);
    fill_box(c, {0, 0, 2 * CELL_W, CELL_H}, SOCKET);
    fill_box(c, {0, CELL_H, 2 * CELL_W, CELL_H}, plate);
    fill_box(c, {0, 3 * CELL_H, CELL_W, CELL_H}, plate);
    for (int i = 0; i < c->w * c->h; i++)
        c->cover[i] = 0.0f;

    draw_button(c, 0, 0, false);
    draw_button(c, CELL_W, 0, true);
    draw_lamp(c, 0, CELL_H, &LENS_OFF);
    draw_lamp(c, CELL_W, CELL_H, &LENS_AMBER);
    draw_lamp(c, 0, 3 * CELL_H, &LENS_GREEN);
}

static unsigned char to_byte(float v) {
    return (unsigned char)(clampf(v, 0.0f, 255.0f) + 0.5f);
}

// Packs a canvas to 8-bit RGB. With a cover map, uncovered pixels become the
// colour key and covered ones are kept off it, so the key never eats a pixel
// that was meant to show.
static void quantise(const Canvas *c, unsigned char *out) {
    for (int i = 0; i < c->w * c->h; i++) {
        unsigned char *o = &out[3 * i];
        if (c->cover != NULL && c->cover[i] < COVER_MIN) {
            o[0] = 0;
            o[1] = 255;
            o[2] = 255;
            continue;
        }
        o[0] = to_byte(c->px[i].r);
        o[1] = to_byte(c->px[i].g);
        o[2] = to_byte(c->px[i].b);
        if (c->cover != NULL && o[0] == 0 && o[1] == 255 && o[2] == 255) o[1] = 254;
    }
}

struct JpegFail {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

static void jpeg_fail(j_common_ptr cinfo) {
    JpegFail *f = (JpegFail *)cinfo->err;
    (*cinfo->err->format_message)(cinfo, f->message);
    longjmp(f->jump, 1);
}

static bool write_jpeg(const char *path, const unsigned char *rgb, int w, int h) {
    FILE *fp = fopen(path, "wb");
    if (fp == NULL) {
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    jpeg_compress_struct cinfo;
    JpegFail fail;
    cinfo.err = jpeg_std_error(&fail.pub);
    fail.pub.error_exit = jpeg_fail;
    fail.message[0] = '\0';
    if (setjmp(fail.jump)) {
        jpeg_destroy_compress(&cinfo);
        fclose(fp);
        remove(path);
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, fail.message);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, fp);
    cinfo.image_width = (JDIMENSION)w;
    cinfo.image_height = (JDIMENSION)h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, JPEG_QUALITY, TRUE);
    // Full-resolution chroma keeps the one-pixel bevels from smearing.
    for (int i = 0; i < cinfo.num_components; i++) {
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = (JSAMPROW)&rgb[(size_t)cinfo.next_scanline * (size_t)w * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (ferror(fp) != 0 || fclose(fp) != 0) {
        remove(path);
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    return true;
}

// Writes 8-bit rows of `channels` bytes a pixel: 3 for RGB, 4 for RGBA.
static bool write_png_rows(const char *path, const unsigned char *px, int w, int h, int channels) {
    FILE *fp = fopen(path, "wb");
    if (fp == NULL) {
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
    if (png == NULL || info == NULL || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(fp);
        remove(path);
        fprintf(stderr, "mkassets: cannot write %s\n", path);
        return false;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; y++)
        png_write_row(png, (png_const_bytep)&px[(size_t)y * (size_t)w * (size_t)channels]);
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    if (ferror(fp) != 0 || fclose(fp) != 0) {
        remove(path);
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    return true;
}

static bool write_png(const char *path, const unsigned char *rgb, int w, int h) {
    return write_png_rows(path, rgb, w, h, 3);
}

// The desktop icon: the panel's green fix lamp in a bezel on the console's
// blue-graphite face, with a crosshair for the position it stands for.
// Drawn at any size: its measures are those of the 48-pixel icon, scaled.
static void draw_icon(Canvas *c) {
    const int n = c->w;
    const float size = (float)n;
    const float k = size / ICON_SIZE;
    const float mid = size * 0.5f;
    rrect(c, 1.5f * k, 2.5f * k, size - 0.5f * k, size - 0.5f * k, 9.0f * k, BLACK, BLACK, 0.35f);
    rrect(c, 1.0f * k, 1.0f * k, size - 2.0f * k, size - 2.0f * k, 9.0f * k, shift(FACE_TOP, 30),
          shift(FACE_BOTTOM, 10), 1.0f);
    rrect(c, 2.0f * k, 2.0f * k, size - 3.0f * k, size - 3.0f * k, 8.0f * k, FACE_TOP, FACE_BOTTOM,
          1.0f);
    const float ring = size * 0.34f;
    disc(c, mid, mid, ring + 1.0f * k, BLACK, 0.45f);
    disc(c, mid, mid, ring, METAL, 1.0f);
    disc(c, mid, mid, ring - 2.5f * k, SOCKET, 1.0f);
    const int line = k < 1.5f ? 1 : (int)lroundf(k);
    for (int i = 0; i < n; i++) {
        float t = (float)i;
        if (fabsf(t + 0.5f - mid) < ring - 6.0f * k) continue;
        if (t < 5.0f * k || t > size - 6.0f * k) continue;
        for (int w = 0; w < line; w++) {
            put(c, i, (int)(mid - k) - w + line / 2, PLATE_TOP, 0.85f);
            put(c, (int)(mid - k) - w + line / 2, i, PLATE_TOP, 0.85f);
        }
    }
    const float lens = ring - 5.0f * k;
    const float lc = mid - 1.0f * k;
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            float dx = (float)x + 0.5f - lc, dy = (float)y + 0.5f - lc;
            float r = sqrtf(dx * dx + dy * dy) / lens;
            Rgb col = r < 0.5f ? mix(LENS_GREEN.centre, LENS_GREEN.mid, r * 2.0f)
                               : mix(LENS_GREEN.mid, LENS_GREEN.edge,
                                     clampf((r - 0.5f) * 2.0f, 0.0f, 1.0f));
            put(c, x, y, col, disc_cover(lc, lc, lens, x, y));
        }
    }
    disc(c, mid - 3.5f * k, mid - 3.5f * k, lens * 0.28f, WHITE, 0.7f);
}

static void svg_colour(FILE *f, Rgb c) {
    fprintf(f, "#%02x%02x%02x", to_byte(c.r), to_byte(c.g), to_byte(c.b));
}

// The same icon as scalable SVG, for desktops that draw icons at any size:
// the shapes of draw_icon on its 48-unit grid, in its colours.
static int make_icon_svg(const char *path) {
    FILE *f = fopen(path, "w");
    if (f == NULL) {
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    const float size = (float)ICON_SIZE, mid = size * 0.5f, ring = size * 0.34f;
    const float lens = ring - 5.0f;
    fprintf(f,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" "
            "height=\"%d\" viewBox=\"0 0 %d %d\">\n<defs>\n",
            ICON_SIZE, ICON_SIZE, ICON_SIZE, ICON_SIZE);
    fputs("<linearGradient id=\"rim\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\"><stop offset=\"0\" "
          "stop-color=\"",
          f);
    svg_colour(f, shift(FACE_TOP, 30));
    fputs("\"/><stop offset=\"1\" stop-color=\"", f);
    svg_colour(f, shift(FACE_BOTTOM, 10));
    fputs("\"/></linearGradient>\n<linearGradient id=\"face\" x1=\"0\" y1=\"0\" x2=\"0\" "
          "y2=\"1\"><stop offset=\"0\" stop-color=\"",
          f);
    svg_colour(f, FACE_TOP);
    fputs("\"/><stop offset=\"1\" stop-color=\"", f);
    svg_colour(f, FACE_BOTTOM);
    fputs("\"/></linearGradient>\n<radialGradient id=\"lens\"><stop offset=\"0\" "
          "stop-color=\"",
          f);
    svg_colour(f, LENS_GREEN.centre);
    fputs("\"/><stop offset=\"0.5\" stop-color=\"", f);
    svg_colour(f, LENS_GREEN.mid);
    fputs("\"/><stop offset=\"1\" stop-color=\"", f);
    svg_colour(f, LENS_GREEN.edge);
    fputs("\"/></radialGradient>\n</defs>\n", f);
    fprintf(f,
            "<rect x=\"1.5\" y=\"2.5\" width=\"%g\" height=\"%g\" rx=\"9\" "
            "fill=\"#000000\" fill-opacity=\"0.35\"/>\n",
            size - 2.0f, size - 3.0f);
    fprintf(f, "<rect x=\"1\" y=\"1\" width=\"%g\" height=\"%g\" rx=\"9\" fill=\"url(#rim)\"/>\n",
            size - 3.0f, size - 3.0f);
    fprintf(f, "<rect x=\"2\" y=\"2\" width=\"%g\" height=\"%g\" rx=\"8\" fill=\"url(#face)\"/>\n",
            size - 5.0f, size - 5.0f);
    fprintf(f, "<circle cx=\"%g\" cy=\"%g\" r=\"%g\" fill=\"#000000\" fill-opacity=\"0.45\"/>\n",
            mid, mid, ring + 1.0f);
    fprintf(f, "<circle cx=\"%g\" cy=\"%g\" r=\"%g\" fill=\"", mid, mid, ring);
    svg_colour(f, METAL);
    fprintf(f, "\"/>\n<circle cx=\"%g\" cy=\"%g\" r=\"%g\" fill=\"", mid, mid, ring - 2.5f);
    svg_colour(f, SOCKET);
    fputs("\"/>\n<path stroke=\"", f);
    svg_colour(f, PLATE_TOP);
    float in = mid - ring + 6.0f, out = mid + ring - 6.0f, line = mid - 0.5f;
    fprintf(f,
            "\" stroke-opacity=\"0.85\" stroke-width=\"1\" d=\"M 5 %g H %g M %g %g H %g M %g 5 "
            "V %g M %g %g V %g\"/>\n",
            line, in, out, line, size - 5.0f, line, in, line, out, size - 5.0f);
    fprintf(f, "<circle cx=\"%g\" cy=\"%g\" r=\"%g\" fill=\"url(#lens)\"/>\n", mid - 1.0f,
            mid - 1.0f, lens);
    fprintf(f, "<circle cx=\"%g\" cy=\"%g\" r=\"%g\" fill=\"#ffffff\" fill-opacity=\"0.7\"/>\n",
            mid - 3.5f, mid - 3.5f, lens * 0.28f);
    fputs("</svg>\n", f);
    if (fclose(f) != 0) {
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}

// RGBA from a canvas drawn on black with a cover map: the cover is the
// alpha, and the colour is taken back out of the blend with black.
static void unblend(const Canvas *c, unsigned char *out) {
    for (int i = 0; i < c->w * c->h; i++) {
        float a = c->cover[i];
        float k = a > 0.0f ? 1.0f / a : 0.0f;
        out[4 * i] = to_byte(c->px[i].r * k);
        out[4 * i + 1] = to_byte(c->px[i].g * k);
        out[4 * i + 2] = to_byte(c->px[i].b * k);
        out[4 * i + 3] = to_byte(a * 255.0f);
    }
}

static bool write_png_rgba(const char *path, const unsigned char *rgba, int w, int h) {
    return write_png_rows(path, rgba, w, h, 4);
}

// mkassets --icon-c FILE: the 48 px icon as a C++ header of RGBA bytes,
// which the monitor builds in to give its window the desktop's icon.
static int make_icon_header(const char *path) {
    static Rgb icon_px[ICON_SIZE * ICON_SIZE];
    static float icon_cover[ICON_SIZE * ICON_SIZE];
    static unsigned char icon_rgba[ICON_SIZE * ICON_SIZE * 4];
    Canvas icon = {ICON_SIZE, ICON_SIZE, icon_px, icon_cover};
    draw_icon(&icon);
    unblend(&icon, icon_rgba);
    FILE *f = fopen(path, "w");
    if (f == NULL) {
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    fprintf(f,
            "// Drawn by mkassets --icon-c: the window icon, RGBA rows from the top.\n"
            "#pragma once\n\nstatic const unsigned char ICONO_RGBA[%d * %d * 4] = {",
            ICON_SIZE, ICON_SIZE);
    for (int i = 0; i < ICON_SIZE * ICON_SIZE * 4; i++)
        fprintf(f, "%s%d,", i % 16 == 0 ? "\n    " : " ", icon_rgba[i]);
    fputs("\n};\n", f);
    if (fclose(f) != 0) {
        fprintf(stderr, "mkassets: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}

// mkassets --icon FILE [SIZE]: the icon alone, for the desktop entry and
// the window; SIZE pixels square, 48 by default.
static int make_icon(const char *path, int size) {
    static Rgb icon_px[ICON_SIZE_MAX * ICON_SIZE_MAX];
    static float icon_cover[ICON_SIZE_MAX * ICON_SIZE_MAX];
    static unsigned char icon_rgba[ICON_SIZE_MAX * ICON_SIZE_MAX * 4];
    Canvas icon = {size, size, icon_px, icon_cover};
    draw_icon(&icon);
    unblend(&icon, icon_rgba);
    return write_png_rgba(path, icon_rgba, size, size) ? 0 : 1;
}

static bool join(char *out, const char *dir, const char *name) {
    int n = snprintf(out, PATH_CAP, "%s/%s", dir, name);
    if (n < 0 || n >= PATH_CAP) {
        fprintf(stderr, "mkassets: output folder name too long\n");
        return false;
    }
    return true;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--icon") == 0) return make_icon(argv[2], ICON_SIZE);
    if (argc == 4 && strcmp(argv[1], "--icon") == 0) {
        int size = atoi(argv[3]);
        if (size < ICON_SIZE / 3 || size > ICON_SIZE_MAX) {
            fprintf(stderr, "mkassets: icon size %s is not from %d to %d\n", argv[3], ICON_SIZE / 3,
                    ICON_SIZE_MAX);
            return 2;
        }
        return make_icon(argv[2], size);
    }
    if (argc == 3 && strcmp(argv[1], "--icon-svg") == 0) return make_icon_svg(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--icon-c") == 0) return make_icon_header(argv[2]);
    if (argc != 2) {
        fprintf(stderr, "usage: mkassets OUTDIR | mkassets --icon FILE [SIZE] | mkassets "
                        "--icon-svg FILE | mkassets --icon-c FILE\n");
        return 2;
    }
    static Rgb panel_px[PANEL_W * PANEL_H];
    static unsigned char panel_rgb[PANEL_W * PANEL_H * 3];
    static Rgb sheet_px[SHEET_W * SHEET_H];
    static float sheet_cover[SHEET_W * SHEET_H];
    static unsigned char sheet_rgb[SHEET_W * SHEET_H * 3];
    char path[PATH_CAP];

    Canvas panel = {PANEL_W, PANEL_H, panel_px, NULL};
    draw_background(&panel);
    quantise(&panel, panel_rgb);
    if (!join(path, argv[1], "navpix2.jpg") || !write_jpeg(path, panel_rgb, PANEL_W, PANEL_H))
        return 1;

    Canvas sheet = {SHEET_W, SHEET_H, sheet_px, sheet_cover};
    draw_sheet(&sheet);
    quantise(&sheet, sheet_rgb);
    if (!join(path, argv[1], "navpix1.png") || !write_png(path, sheet_rgb, SHEET_W, SHEET_H))
        return 1;
    return 0;
}
