// Tick counts, system and local time over the machine clock; time() and
// localtime_s of the C runtime follow the same clock.
#include <windows.h>

#include "sim/core/sim_core.h"

namespace {

// 24 × 3600 × 10^7 ticks of 100 ns make 864,000,000,000 per day.
const uint64_t kTicksPerDay = 864000000000ULL;  // 100 ns units
// Divided by kTicksPerDay this is exactly 134774 days, the same offset days_from_civil adds for
// 1970-01-01.
const uint64_t kUnixEpochFiletime = 116444736000000000ULL;

// Days since 1601-01-01 from a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that a leap day falls at a year's end, with January and
  // February belonging to the year before. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4×146097 + 135080 − 719468 = 0, plus 134774 gives 134774.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 134774;  // 134774: 1601 -> 1970
}

void civil_from_days(int64_t z, int *y, unsigned *m, unsigned *d) {
  // Undoes the 1601 offset, then splits the March-based day count into 400-year eras of 146097
  // days.
  z -= 134774;
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

void to_systemtime(uint64_t ft, SYSTEMTIME *st) {
  // Worked: ft = kUnixEpochFiletime gives days 134774 and rem 0, so 1970-01-01 00:00:00, and
  // (134774 + 1) % 7 = 4, a Thursday.
  int64_t days = static_cast<int64_t>(ft / kTicksPerDay);
  uint64_t rem = ft % kTicksPerDay;
  int y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  st->wYear = WORD(y);
  st->wMonth = WORD(m);
  st->wDay = WORD(d);
  st->wDayOfWeek = WORD((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = WORD(rem / 36000000000ULL);
  st->wMinute = WORD(rem / 600000000ULL % 60);
  st->wSecond = WORD(rem / 10000000ULL % 60);
  st->wMilliseconds = WORD(rem / 10000ULL % 1000);
}

bool from_systemtime(const SYSTEMTIME *st, uint64_t *ft) {
  // The year bounds keep days non-negative before the uint64_t cast below. The day is checked only
  // against 1..31.
  if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601 || st->wYear > 30827)
    return false;
  int64_t days = days_from_civil(st->wYear, st->wMonth, st->wDay);
  *ft = uint64_t(days) * kTicksPerDay + st->wHour * 36000000000ULL + st->wMinute * 600000000ULL +
        st->wSecond * 10000000ULL + st->wMilliseconds * 10000ULL;
  return true;
}

// One minute is 600,000,000 ticks. A bias of 60 puts local time one hour behind UTC.
int64_t bias_ticks() { return int64_t(sim::timezone_bias_minutes()) * 600000000LL; }

// Outside the machine there is no description base, so the tick counts are virtual_ms alone.
uint64_t tick_base() { return sim::in_machine() ? sim::description().value("tick_base_ms", uint64_t(0)) : 0; }

}  // namespace

extern "C" {

// The cast keeps the low 32 bits, so this wraps after 2^32 ms, about 49.7 days. GetTickCount64
// keeps the full value.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(tick_base() + sim::virtual_ms()); }
ULONGLONG WINAPI GetTickCount64(void) { return tick_base() + sim::virtual_ms(); }

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
  uint64_t v = sim::system_filetime();
  ft->dwLowDateTime = DWORD(v);
  ft->dwHighDateTime = DWORD(v >> 32);
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) { to_systemtime(sim::system_filetime(), st); }
// local = UTC − bias, the same rule localtime_s applies in seconds.
void WINAPI GetLocalTime(LPSYSTEMTIME st) { to_systemtime(sim::system_filetime() - bias_ticks(), st); }

static BOOL set_time(const SYSTEMTIME *st, int64_t bias, const char *how) {
  uint64_t ft;
  if (!st || !from_systemtime(st, &ft)) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = sim::fault("time.set")) {
    sim::set_error(*e);
    return FALSE;
  }
  // Turns the given time into UTC: SetLocalTime adds the bias that GetLocalTime subtracts, so a
  // time set locally reads back unchanged.
  ft += bias;
  sim::set_system_filetime(ft);
  // Worked: 1970-01-01 00:00:01 UTC gives (ft − kUnixEpochFiletime) / 10000 = 1000 ms.
  sim::append_record("time_set", {{"how", how}, {"unix_ms", int64_t(ft - kUnixEpochFiletime) / 10000}});
  return TRUE;
}

BOOL WINAPI SetSystemTime(const SYSTEMTIME *st) { return set_time(st, 0, "system"); }
BOOL WINAPI SetLocalTime(const SYSTEMTIME *st) { return set_time(st, bias_ticks(), "local"); }

BOOL WINAPI FileTimeToSystemTime(const FILETIME *ft, LPSYSTEMTIME st) {
  uint64_t v = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  // Values with the top bit set are rejected before conversion.
  if (v >> 63) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  to_systemtime(v, st);
  return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *st, LPFILETIME ft) {
  uint64_t v;
  if (!from_systemtime(st, &v)) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ft->dwLowDateTime = DWORD(v);
  ft->dwHighDateTime = DWORD(v >> 32);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *f) {
  // A 10 MHz counter. QueryPerformanceCounter reports virtual_ms × 10000, so counter / frequency
  // gives seconds, advancing in steps of 10000 (1 ms).
  f->QuadPart = 10000000;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *c) {
  c->QuadPart = LONGLONG(sim::virtual_ms()) * 10000;
  return TRUE;
}

time_t __wrap_time(time_t *t) {
  // Outside the machine the host clock answers.
  if (!sim::in_machine()) return time(t);
  time_t v = time_t((sim::system_filetime() - kUnixEpochFiletime) / 10000000ULL);
  if (t) *t = v;
  return v;
}

errno_t localtime_s(struct tm *out, const time_t *t) {
  if (!out || !t) return EINVAL;
  // A bias of 60 minutes subtracts 3600 seconds, and the result is then broken down as UTC.
  time_t local = *t - time_t(sim::timezone_bias_minutes()) * 60;
  return gmtime_r(&local, out) ? 0 : EINVAL;
}

errno_t gmtime_s(struct tm *out, const time_t *t) {
  if (!out || !t) return EINVAL;
  return gmtime_r(t, out) ? 0 : EINVAL;
}

}  // extern "C"
