/*
 * Parses fixed-width digit and clock text, and converts dates to a day count and back through
 * 400-year eras of 146097 days.
 */
#include "calendar.h"

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool Digits(const char *s, int n, int *value) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!IsDigit(s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

bool ParseClock(const char *s, int *seconds) {
    int h, m, sec;
    // Reads eight characters without a length check, so the caller must ensure they are there.
    if (s[2] != ':' || s[5] != ':') return false;
    if (!Digits(s, 2, &h) || !Digits(s + 3, 2, &m) || !Digits(s + 6, 2, &sec)) return false;
    if (h > 23 || m > 59 || sec > 59) return false;
    *seconds = h * 3600 + m * 60 + sec;
    return true;
}

// The year is shifted to start in March so the leap day falls at its end.
long DaysFromCivil(long y, int m, int d) {
    y -= m <= 2;
    // Division truncates toward zero; the -399 makes it round down, so year -1 gives era -1 and
    // yoe 399.
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(long z, long *y, int *m, int *d) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    // Discounting leap days keeps a leap year's last day in its year: doe 1460 gives 1459 / 365 =
    // 3, not 4.
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}
