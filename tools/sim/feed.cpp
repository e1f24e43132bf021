// The synthesised receiver and the noise mixed into its feed.
#include "sim.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// A slow loop in the hills above the lake, near 47°17'N 8°33'E.
constexpr double TRACK_CENTRE_LAT = 47.0 + 17.0 / 60.0;
constexpr double TRACK_CENTRE_LON = 8.0 + 33.0 / 60.0;
constexpr double TRACK_RADIUS_M = 120.0;
constexpr double TRACK_SPEED_MPS = 4.0;
constexpr double EARTH_RADIUS_M = 6371000.0;
constexpr double KNOTS_PER_MPS = 1.943844;
constexpr double PI = 3.14159265358979323846;
constexpr double ALTITUDE_M = 412.0;
constexpr double GEOID_M = 47.4;
constexpr int SATS_USED_MIN = 6;
constexpr int SATS_USED_MAX = 11;
constexpr int SATS_USED_START = 8;
constexpr int PRN_MAX = 32;
constexpr int RECOVERY_EPOCHS = 3;  // weak geometry just after an outage
constexpr uint64_t DGPS_STRETCH = 40;  // seconds; one stretch in three has DGPS
constexpr int DGPS_SETTLE_EPOCHS = 5;
// Roughly how fast elevation and azimuth change: a pass takes hours.
constexpr double ELEV_RATE = 0.00015;   // radians of phase per second
constexpr double AZIM_RATE = 0.004;     // degrees per second
constexpr int MINUTE_UNITS = 10000;      // four decimals of a minute
constexpr size_t TIME_FIELD_MAX = 32;  // roomy enough that no int can overflow a field
constexpr size_t ANGLE_FIELD_MAX = 32;
constexpr size_t DATE_FIELD_MAX = 32;
constexpr size_t AGE_FIELD_MAX = 32;

size_t nmea_seal(char* buf, size_t cap, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    if (len < 1 || len + 6 > cap) return 0;  // "*HH\r\n" and a terminator
    unsigned char sum = 0;
    for (size_t i = 1; i < len; ++i) sum ^= static_cast<unsigned char>(buf[i]);
    buf[len++] = '*';
    buf[len++] = hex[sum >> 4];
    buf[len++] = hex[sum & 0x0F];
    buf[len++] = '\r';
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

// splitmix64: tiny, good enough, and the same on every machine.
uint64_t rand_next(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint32_t rand_below(uint64_t* state, uint32_t n) {
    if (n == 0) return 0;
    return static_cast<uint32_t>(rand_next(state) % n);
}

bool receiver_outage(uint64_t seed, uint64_t epoch) {
    uint64_t cycle = epoch / OUTAGE_PERIOD;
    uint64_t start = OUTAGE_EARLIEST +
                     (seed % OUTAGE_SPREAD + (cycle % OUTAGE_SPREAD) * OUTAGE_CYCLE_STEP) % OUTAGE_SPREAD;
    uint64_t at = epoch % OUTAGE_PERIOD;
    return at >= start && at < start + OUTAGE_LENGTH;
}

void receiver_init(Receiver* rx, uint64_t seed, time_t t0) {
    rx->seed = seed;
    rx->rng = seed;
    rx->t0 = t0;
    rx->epoch = 0;
    rx->used = SATS_USED_START;
    rx->since_outage = RECOVERY_EPOCHS + DGPS_SETTLE_EPOCHS;
    bool taken[PRN_MAX + 1] = {};
    for (int i = 0; i < SATS_IN_VIEW; ++i) {
        int prn;
        do {
            prn = 1 + static_cast<int>(rand_below(&rx->rng, PRN_MAX));
        } while (taken[prn]);
        taken[prn] = true;
        rx->sats[i].prn = prn;
        rx->sats[i].elev_phase = rand_below(&rx->rng, 3142) / 1000.0;
        rx->sats[i].azim_base = rand_below(&rx->rng, 360);
    }
    // Listed by PRN, as receivers tend to.
    for (int i = 1; i < SATS_IN_VIEW; ++i)
        for (int j = i; j > 0 && rx->sats[j].prn < rx->sats[j - 1].prn; --j) {
            Satellite t = rx->sats[j];
            rx->sats[j] = rx->sats[j - 1];
            rx->sats[j - 1] = t;
        }
}

// ddmm.mmmm / dddmm.mmmm, rounded in whole units of the last digit so a
// value just under a full minute never prints as "60.0000".
static void format_angle(char* out, size_t cap, double deg, int deg_digits) {
    long long units = llround(fabs(deg) * 60.0 * MINUTE_UNITS);
    long long per_degree = 60LL * MINUTE_UNITS;
    long long d = units / per_degree;
    long long rem = units % per_degree;
    snprintf(out, cap, "%0*lld%02lld.%04lld", deg_digits, d, rem / MINUTE_UNITS, rem % MINUTE_UNITS);
}

static void epoch_add(Epoch* ep, const char* body, int n) {
    if (ep->count >= EPOCH_SENTENCES) return;
    char* dst = ep->text[ep->count];
    size_t len = 0;
    if (n > 0 && static_cast<size_t>(n) < SENTENCE_MAX) {
        memcpy(dst, body, static_cast<size_t>(n));
        len = nmea_seal(dst, SENTENCE_MAX, static_cast<size_t>(n));
    }
    ep->len[ep->count] = len;
    ep->count++;
}

void receiver_epoch(Receiver* rx, Epoch* ep) {
    uint64_t k = rx->epoch++;
    ep->count = 0;
    ep->gga = 0;

    bool outage = receiver_outage(rx->seed, k);
    if (outage) {
        rx->since_outage = 0;
    } else {
        if (rx->since_outage < RECOVERY_EPOCHS) {
            rx->used = 4 + rx->since_outage;
        } else if (rand_below(&rx->rng, 6) == 0) {
            rx->used += rand_below(&rx->rng, 2) == 0 ? -1 : 1;
        }
        if (rx->used < SATS_USED_MIN && rx->since_outage >= RECOVERY_EPOCHS) rx->used = SATS_USED_MIN;
        if (rx->used > SATS_USED_MAX) rx->used = SATS_USED_MAX;
        if (rx->since_outage < RECOVERY_EPOCHS + DGPS_SETTLE_EPOCHS) rx->since_outage++;
    }

    time_t t = rx->t0 + static_cast<time_t>(k);
    tm utc;
    gmtime_r(&t, &utc);
    char when[TIME_FIELD_MAX];
    char date[DATE_FIELD_MAX];
    snprintf(when, sizeof when, "%02d%02d%02d.000", utc.tm_hour, utc.tm_min, utc.tm_sec);
    snprintf(date, sizeof date, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);

    // Position on the loop; counter-clockwise, starting where the seed says.
    double a = (rx->seed % 360) * PI / 180.0 + static_cast<double>(k) * TRACK_SPEED_MPS / TRACK_RADIUS_M;
    double north = TRACK_RADIUS_M * sin(a);
    double east = TRACK_RADIUS_M * cos(a);
    double lat = TRACK_CENTRE_LAT + north / EARTH_RADIUS_M * 180.0 / PI;
    double lon = TRACK_CENTRE_LON + east / (EARTH_RADIUS_M * cos(TRACK_CENTRE_LAT * PI / 180.0)) * 180.0 / PI;
    double course = atan2(-sin(a), cos(a)) * 180.0 / PI;
    if (course < 0) course += 360.0;
    double knots = TRACK_SPEED_MPS * KNOTS_PER_MPS + (static_cast<int>(rand_below(&rx->rng, 11)) - 5) * 0.01;
    double alt = ALTITUDE_M + 3.0 * sin(a) + (static_cast<int>(rand_below(&rx->rng, 7)) - 3) * 0.1;
    char lat_s[ANGLE_FIELD_MAX];
    char lon_s[ANGLE_FIELD_MAX];
    format_angle(lat_s, sizeof lat_s, lat, 2);
    format_angle(lon_s, sizeof lon_s, lon, 3);

    // Geometry: the highest satellites are the ones in use.
    int elev[SATS_IN_VIEW];
    int azim[SATS_IN_VIEW];
    int order[SATS_IN_VIEW];
    for (int i = 0; i < SATS_IN_VIEW; ++i) {
        const Satellite* s = &rx->sats[i];
        elev[i] = 5 + static_cast<int>(lround(80.0 * fabs(sin(s->elev_phase + k * ELEV_RATE))));
        azim[i] = static_cast<int>(fmod(s->azim_base + k * AZIM_RATE, 360.0));
        order[i] = i;
    }
    for (int i = 1; i < SATS_IN_VIEW; ++i)
        for (int j = i; j > 0 && elev[order[j]] > elev[order[j - 1]]; --j) {
            int t2 = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t2;
        }
    int used = outage ? 0 : rx->used;
    bool in_use[SATS_IN_VIEW] = {};
    for (int i = 0; i < used; ++i) in_use[order[i]] = true;

    double hdop = 0.5 + 5.0 / (used > 0 ? used : 1) + 0.1 * rand_below(&rx->rng, 3);
    bool dgps = !outage && rx->since_outage >= RECOVERY_EPOCHS + DGPS_SETTLE_EPOCHS &&
                (k / DGPS_STRETCH + rx->seed) % 3 == 2;

    char body[SENTENCE_MAX];
    int n;
    if (outage) {
        n = snprintf(body, sizeof body, "$GPGGA,%s,,,,,0,00,99.99,,,,,,", when);
    } else {
        char age[AGE_FIELD_MAX] = "";
        if (dgps) snprintf(age, sizeof age, "%.1f", 1.0 + static_cast<double>(k % 10));
        n = snprintf(body, sizeof body, "$GPGGA,%s,%s,N,%s,E,%d,%02d,%.1f,%.1f,M,%.1f,M,%s,%s", when,
                     lat_s, lon_s, dgps ? 2 : 1, used, hdop, alt, GEOID_M, age, dgps ? "0136" : "0000");
    }
    epoch_add(ep, body, n);

    if (outage)
        n = snprintf(body, sizeof body, "$GPRMC,%s,V,,,,,,,%s,,,N", when, date);
    else
        n = snprintf(body, sizeof body, "$GPRMC,%s,A,%s,N,%s,E,%.2f,%.1f,%s,,,%c", when, lat_s, lon_s,
                     knots, course, date, dgps ? 'D' : 'A');
    epoch_add(ep, body, n);

    n = snprintf(body, sizeof body, "$GPGSA,A,%d,", outage ? 1 : 3);
    for (int slot = 0, listed = 0; slot < SATS_IN_VIEW && n > 0 && static_cast<size_t>(n) < sizeof body;
         ++slot) {
        int idx = -1;
        while (listed < used && idx < 0) idx = order[listed++];
        if (idx >= 0)
            n += snprintf(body + n, sizeof body - n, "%02d,", rx->sats[idx].prn);
        else
            n += snprintf(body + n, sizeof body - n, ",");
    }
    if (n > 0 && static_cast<size_t>(n) < sizeof body) {
        if (outage)
            n += snprintf(body + n, sizeof body - n, "99.99,99.99,99.99");
        else
            n += snprintf(body + n, sizeof body - n, "%.1f,%.1f,%.1f", hdop * 1.8, hdop, hdop * 1.5);
    }
    epoch_add(ep, body, n);

    constexpr int per_gsv = SATS_IN_VIEW / GSV_PER_EPOCH;
    for (int g = 0; g < GSV_PER_EPOCH; ++g) {
        n = snprintf(body, sizeof body, "$GPGSV,%d,%d,%02d", GSV_PER_EPOCH, g + 1, SATS_IN_VIEW);
        for (int j = 0; j < per_gsv && n > 0 && static_cast<size_t>(n) < sizeof body; ++j) {
            int i = g * per_gsv + j;
            // Without a fix only the high ones are heard, and faintly.
            int snr = -1;
            if (outage) {
                if (elev[i] >= 40) snr = 10 + static_cast<int>(rand_below(&rx->rng, 8));
            } else {
                snr = 20 + elev[i] * 3 / 10 + static_cast<int>(rand_below(&rx->rng, 4));
                if (!in_use[i]) snr -= 8;
                if (snr > 49) snr = 49;
            }
            if (snr >= 0)
                n += snprintf(body + n, sizeof body - n, ",%02d,%02d,%03d,%02d", rx->sats[i].prn, elev[i],
                              azim[i], snr);
            else
                n += snprintf(body + n, sizeof body - n, ",%02d,%02d,%03d,", rx->sats[i].prn, elev[i], azim[i]);
        }
        epoch_add(ep, body, n);
    }
}

// --- noise ------------------------------------------------------------------

enum NoiseKind { NOISE_GARBAGE, NOISE_ZEROS, NOISE_LONG_LINE, NOISE_CUT, NOISE_TALKER, NOISE_BAD_SUM, NOISE_KINDS };

constexpr size_t NOISE_GARBAGE_MIN = 8;
constexpr uint32_t NOISE_GARBAGE_SPREAD = 57;
constexpr uint32_t NOISE_ZEROS_MAX = 8;
constexpr size_t NOISE_LONG_MIN = 150;
constexpr uint32_t NOISE_LONG_SPREAD = 151;
constexpr size_t BAD_SUM_DIGIT = 12;      // "$GPRMC,hhmmSs": a digit of the time
constexpr size_t SENTENCE_HEAD_LEN = 7;   // "$GPGSV," is kept of any cut sentence
static const char* const OTHER_TALKERS[] = {"GN", "GL", "IN"};
constexpr uint32_t OTHER_TALKER_COUNT = sizeof OTHER_TALKERS / sizeof OTHER_TALKERS[0];

// Room kept for the closing CR LF.
static void noise_put(NoiseItem* it, const char* data, size_t len) {
    size_t room = NOISE_ITEM_MAX - 2 - it->len;
    if (len > room) len = room;
    memcpy(it->text + it->len, data, len);
    it->len += len;
}

static void noise_byte(NoiseItem* it, char c) { noise_put(it, &c, 1); }

static void noise_end_line(NoiseItem* it) {
    if (it->len > 0 && it->text[it->len - 1] == '\n') return;
    it->text[it->len++] = '\r';
    it->text[it->len++] = '\n';
}

static size_t sentence_body_len(const char* s, size_t len) {
    const char* star = static_cast<const char*>(memchr(s, '*', len));
    return star ? static_cast<size_t>(star - s) : len;
}

static void noise_other_talker(uint64_t* rng, const Epoch* ep, NoiseItem* it) {
    char buf[SENTENCE_MAX];
    const char* gga = ep->text[ep->gga];
    size_t body = sentence_body_len(gga, ep->len[ep->gga]);
    memcpy(buf, gga, body);
    memcpy(buf + 1, OTHER_TALKERS[rand_below(rng, OTHER_TALKER_COUNT)], 2);
    size_t len = nmea_seal(buf, sizeof buf, body);
    noise_put(it, buf, len);
}

static char noise_printable(uint64_t* rng) {
    char c = static_cast<char>(' ' + rand_below(rng, '~' - ' ' + 1));
    return (c == '$' || c == '*') ? '_' : c;
}

void noise_item(uint64_t* rng, const Epoch* ep, NoiseItem* it) {
    it->len = 0;
    switch (rand_below(rng, NOISE_KINDS)) {
    case NOISE_GARBAGE: {
        size_t n = NOISE_GARBAGE_MIN + rand_below(rng, NOISE_GARBAGE_SPREAD);
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(1 + rand_below(rng, 255));
            // No line ends (they would make a junk line look clean) and no
            // sentence starts.
            if (c == '$' || c == '*' || c == '\r' || c == '\n') c = '~';
            noise_byte(it, c);
        }
        break;
    }
    case NOISE_ZEROS: {
        uint32_t n = 1 + rand_below(rng, NOISE_ZEROS_MAX);
        for (uint32_t i = 0; i < n; ++i) noise_byte(it, '\0');
        if (rand_below(rng, 2) == 0)
            for (uint32_t i = 0; i < n; ++i) noise_byte(it, noise_printable(rng));
        break;
    }
    case NOISE_LONG_LINE: {
        size_t n = NOISE_LONG_MIN + rand_below(rng, NOISE_LONG_SPREAD);
        if (rand_below(rng, 2) == 0) {
            // Well formed but far past the 82 characters NMEA allows.
            char buf[NOISE_ITEM_MAX];
            const char head[] = "$GPTXT,01,01,02,";
            size_t len = sizeof head - 1;
            memcpy(buf, head, len);
            while (len < n) buf[len++] = static_cast<char>('A' + rand_below(rng, 26));
            len = nmea_seal(buf, sizeof buf, len);
            noise_put(it, buf, len);
        } else {
            for (size_t i = 0; i < n; ++i) noise_byte(it, noise_printable(rng));
        }
        break;
    }
    case NOISE_CUT: {
        // Never a cut GGA: the monitor takes any line that starts like one
        // at its word, so a cut one would be logged as a fix.
        int src = static_cast<int>(rand_below(rng, static_cast<uint32_t>(ep->count - 1)));
        if (src >= ep->gga) src++;
        size_t body = sentence_body_len(ep->text[src], ep->len[src]);
        size_t keep = body > SENTENCE_HEAD_LEN + 1
                          ? SENTENCE_HEAD_LEN + rand_below(rng, static_cast<uint32_t>(body - SENTENCE_HEAD_LEN))
                          : body;
        noise_put(it, ep->text[src], keep);
        // Then a new sentence straight away, as after a receiver reset, or
        // just the line end.
        switch (rand_below(rng, 3)) {
        case 0: break;
        case 1: {
            int other = 1 + static_cast<int>(rand_below(rng, static_cast<uint32_t>(ep->count - 1)));
            noise_put(it, ep->text[other], ep->len[other]);
            break;
        }
        default: noise_other_talker(rng, ep, it); break;
        }
        break;
    }
    case NOISE_TALKER: noise_other_talker(rng, ep, it); break;
    default: {
        // One of the epoch's other sentences with a digit changed and the old
        // checksum (not the GGA, for the reason above).
        char buf[SENTENCE_MAX];
        int src = ep->gga == 0 ? 1 : 0;
        size_t len = ep->len[src];
        memcpy(buf, ep->text[src], len);
        if (len > BAD_SUM_DIGIT) {
            char d = buf[BAD_SUM_DIGIT];
            buf[BAD_SUM_DIGIT] = (d >= '0' && d < '9') ? static_cast<char>(d + 1) : '0';
        }
        noise_put(it, buf, len);
        break;
    }
    }
    noise_end_line(it);
}
