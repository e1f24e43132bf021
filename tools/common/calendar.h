// Reading the fix log's clock and dates: the digits, the time of day, and
// the day count both the GPX converter and the survey keep their dates in.
#pragma once

bool IsDigit(char c);

// n decimal digits at s into *value; false, and *value untouched, if any is
// not a digit.
bool Digits(const char *s, int n, int *value);

// "hh:mm:ss" at s into the second of the day.
bool ParseClock(const char *s, int *seconds);

// Proleptic Gregorian calendar, counted from 1970-01-01.
long DaysFromCivil(long y, int m, int d);
void CivilFromDays(long z, long *y, int *m, int *d);
