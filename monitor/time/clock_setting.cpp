#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/xs_string.h"
#include "monitor/reports/build_differences.h"
#include "monitor/time/clock_setting.h"
#include "monitor/time/time_text.h"
#include "xenstore/xenbus.h"

namespace {

const char kInstallStateKey[] = "SYSTEM\\Setup\\QuarnexPV";
const char kSetTimeKey[] = "SYSTEM\\Setup\\QuarnexPV\\SetTime";
// Volatile: the registry drops it when the machine boots again.
const char kSetThisBootKey[] = "SetTimeThisBoot";
const char kCutOverKey[] = "SYSTEM\\Setup\\QuarnexPV\\CutOverFlag";
const uint64_t kUnixEpochFiletime = 116444736000000000ULL;

bool leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

class ConnectionHolder {
 public:
  ConnectionHolder() : h_(open_xenbus_device()) {}
  ~ConnectionHolder() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  ConnectionHolder(const ConnectionHolder &) = delete;
  ConnectionHolder &operator=(const ConnectionHolder &) = delete;
  xenbus_handle get() const { return h_; }

 private:
  xenbus_handle h_;
};

// The texts of the clock setting in each build; NULL: nothing is logged.
struct ClockTexts {
  const char *no_connection, *no_vm, *no_dmargs, *localtime, *no_rtc;
  const char *start_zero, *set_failed, *end_zero;
  const char *start_offset, *end_offset, *conversion_failed;
};

const ClockTexts kClockTexts = {
    "open_xenbus_device failed.",
    "pBuf_vm is null.",
    "pBuf_localtime is null.",
    "localtime no set time.",
    "pBuf_rtc is null.",
    "Start set time RtcOffSet 0.",
    "SetSystemTime failed.",
    "End set time RtcOffSet 0.",
    "Start set time.",
    "End set time.",
    "Localtime failed.",
};
const ClockTexts kOlderClockTexts = {
    "open_xenbus_device fail",
    "pBuf_vm is null",
    "pBuf_localtime is null",
    "localtime no set time",
    "pBuf_rtc is null",
    "Start Set Time RtcOffSet 0",
    "SetSystemTime Failed",
    "End Set Time RtcOffSet 0",
    "Start Set Time RtcOffSet No 0",
    "End1 Set Time RtcOffSet No 0",
    NULL,
};

bool older() { return g_reportBuild->olderClockSetting != FALSE; }
const ClockTexts &texts() { return older() ? kOlderClockTexts : kClockTexts; }

// The Windows 2000 build's texts go to the text log, the others' to the
// event log under the setting function's name.
void clock_log(const char *function, int line, const char *text) {
  if (!text) return;
  if (older()) WriteLogFile(text);
  else WriteDebugLog(function, line, "%s", text);
}

// Whole seconds since 1970 by the system clock.
int64_t unix_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks < kUnixEpochFiletime ? 0 : int64_t((ticks - kUnixEpochFiletime) / 10000000ULL);
}

// Sets the system time from the local calendar of `seconds`; the log texts
// are the caller's. TRUE when the clock was set.
BOOL set_system_time_from(int64_t seconds, const char *function, const char *failed_conversion, const char *start,
                          const char *end) {
  SYSTEMTIME st;
  if (!LocalSystemTimeOf(seconds, &st)) {
    clock_log(function, __LINE__, failed_conversion);
    return FALSE;
  }
  clock_log(function, __LINE__, start);
  BOOL set = SetSystemTime(&st);
  if (!set) clock_log(function, __LINE__, texts().set_failed);
  clock_log(function, __LINE__, end);
  return set;
}

// What the host says of the guest's real-time clock.
enum HostClock {
  kNoHostClock,     // nothing to be had: no connection, a failed read, not a number
  kLocalClock,      // the device model keeps the clock in local time
  kHostClockOffset  // an offset in seconds
};

HostClock read_host_clock(int64_t *offset, bool *zero_text) {
  *offset = 0;
  *zero_text = false;
  const ClockTexts &t = texts();
  ConnectionHolder connection;
  xenbus_handle h = connection.get();
  if (h == INVALID_HANDLE_VALUE) {
    clock_log("GetTimeOffset", __LINE__, t.no_connection);
    return kNoHostClock;
  }
  XsString vm(xb_read(h, "vm"));
  if (!vm.get() || vm.is("ENOENT")) {
    clock_log("GetTimeOffset", __LINE__, t.no_vm);
    return kNoHostClock;
  }
  char path[1024];
  snprintf(path, sizeof(path), "%s%s", vm.get(), "/image/dmargs");
  XsString dmargs(xb_read(h, path));
  if (!dmargs.get()) {
    clock_log("GetTimeOffset", __LINE__, t.no_dmargs);
    return kNoHostClock;
  }
  if (strstr(dmargs.get(), "localtime")) {
    clock_log("GetTimeOffset", __LINE__, t.localtime);
    return kLocalClock;
  }
  snprintf(path, sizeof(path), "%s%s", vm.get(), "/rtc/timeoffset");
  XsString rtc(xb_read(h, path));
  if (!rtc.get() || !ParseRtcOffset(rtc.get(), offset)) {
    clock_log("GetTimeOffset", __LINE__, t.no_rtc);
    return kNoHostClock;
  }
  *zero_text = rtc.is("0");
  return kHostClockOffset;
}

// Windows reads the real-time clock as local time once, when it boots, so
// taking the local reading as UTC puts the clock right once per boot; every
// further start of the monitor in the same boot would move it by the zone
// again. TRUE for the first caller of a boot, which takes the boot's turn;
// FALSE when the turn was taken, or cannot be recorded.
BOOL take_boot_turn() {
  KeyHolder state;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY,
                      NULL, state.out(), NULL) != ERROR_SUCCESS)
    return FALSE;
  KeyHolder marker;
  DWORD disposition = 0;
  if (RegCreateKeyExA(state.get(), kSetThisBootKey, 0, NULL, REG_OPTION_VOLATILE, KEY_QUERY_VALUE, NULL,
                      marker.out(), &disposition) != ERROR_SUCCESS)
    return FALSE;
  return disposition == REG_CREATED_NEW_KEY;
}

}  // namespace

DWORD CheckTimeZoneFlag() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", 0, KEY_ALL_ACCESS,
                    key.out()) != ERROR_SUCCESS)
    return 0;
  BYTE data[8];
  memset(data, 0, sizeof(data));
  DWORD size = sizeof(data);
  if (RegQueryValueExA(key.get(), "RealTimeIsUniversal", NULL, NULL, data, &size) != ERROR_SUCCESS) {
    WriteErrorLog("No RealTimeIsUniversal flag.");
    return 0;
  }
  GW_LOG("Has RealTimeIsUniversal flag already.");
  DWORD flag;
  memcpy(&flag, data, sizeof(flag));
  return flag;
}

int CreateSetTimeKey() {
  KeyHolder key;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetTimeKey, 0, KEY_QUERY_VALUE, key.out());
  if (st != ERROR_FILE_NOT_FOUND) return 0;
  KeyHolder created;
  return RegCreateKeyA(HKEY_LOCAL_MACHINE, kSetTimeKey, created.out()) == ERROR_SUCCESS ? 1 : 0;
}

int CheckCutOverFlag() {
  KeyHolder key;
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCutOverKey, 0, KEY_QUERY_VALUE, key.out()) == ERROR_FILE_NOT_FOUND ? 0 : 1;
}

void ConvertSecondsToTm(uint64_t s, CalendarTime *out) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t days = int64_t(s / 86400);
  uint64_t rest = s % 86400;
  out->hour = int32_t(rest / 3600);
  out->minute = int32_t(rest % 3600 / 60);
  out->second = int32_t(rest % 60);
  out->weekday = int32_t((days + 4) % 7);
  int64_t year = 1970;
  while (days >= (leap(year) ? 366 : 365)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  out->yearday = int32_t(days);
  int month = 0;
  for (;;) {
    int length = kMonthDays[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < length) break;
    days -= length;
    ++month;
  }
  out->month = month;
  out->day = int32_t(days + 1);
  out->year = int32_t(year - 1900);
  out->daylight = -1;
}

void CalendarToSystemTime(const CalendarTime *tm, WORD milliseconds, SYSTEMTIME *out) {
  memset(out, 0, sizeof(*out));
  out->wYear = WORD(tm->year + 1900);
  out->wMonth = WORD(tm->month + 1);
  out->wDayOfWeek = WORD(tm->weekday);
  out->wDay = WORD(tm->day);
  out->wHour = WORD(tm->hour);
  out->wMinute = WORD(tm->minute);
  out->wSecond = WORD(tm->second);
  out->wMilliseconds = milliseconds;
}

BOOL LocalSystemTimeOf(int64_t seconds, SYSTEMTIME *out) {
  // Through the system's own conversion: the C run time's localtime shares
  // one buffer between the clock threads.
  if (seconds < 0 || seconds > int64_t((UINT64_MAX >> 1) / 10000000ULL) - int64_t(kUnixEpochFiletime / 10000000ULL))
    return FALSE;
  uint64_t ticks = uint64_t(seconds) * 10000000ULL + kUnixEpochFiletime;
  FILETIME utc, local;
  utc.dwLowDateTime = DWORD(ticks);
  utc.dwHighDateTime = DWORD(ticks >> 32);
  if (!FileTimeToLocalFileTime(&utc, &local)) return FALSE;
  return FileTimeToSystemTime(&local, out);
}

int GetTimeOffset(int64_t *offset) {
  bool zero_text = false;
  switch (read_host_clock(offset, &zero_text)) {
    case kLocalClock:
      *offset = 0;
      return 1;
    case kHostClockOffset:
      return 1;
    default:
      return 0;
  }
}

void SetUtcTime(int afterHib) {
  const bool older_form = older();
  if (!older_form) {
    if (CheckTimeZoneFlag()) return;
    if (!afterHib && CheckCutOverFlag() == 1) {
      GW_LOG("CutOverFlag is true.");
      return;
    }
  }
  int64_t offset = 0;
  bool zero_text = false;
  HostClock clock = read_host_clock(&offset, &zero_text);
  // No offset to be had is not an offset of 0: it leaves the clock alone.
  // A clock the device model keeps in local time is what Windows reads it
  // as: taking the local time as UTC would move the clock by the zone.
  if (clock == kNoHostClock || clock == kLocalClock) return;
  // The Windows 2000 form takes the local time as UTC only for the text "0".
  const bool zero = older_form ? zero_text : offset == 0;
  const ClockTexts &t = texts();
  if (zero) {
    if (!afterHib && !take_boot_turn()) return;
    clock_log("SetUtcTime", __LINE__, t.start_zero);
    SYSTEMTIME local;
    GetLocalTime(&local);
    if (!SetSystemTime(&local)) clock_log("SetUtcTime", __LINE__, t.set_failed);
    clock_log("SetUtcTime", __LINE__, t.end_zero);
    CreateSetTimeKey();
    return;
  }
  if (CreateSetTimeKey() == 0 && !afterHib) return;
  set_system_time_from(unix_now() - offset, "SetUtcTime", t.conversion_failed, t.start_offset, t.end_offset);
}

void SetUtcTimeAfterHib() {
  if (CheckTimeZoneFlag()) return;
  int64_t first = 0, second = 0;
  bool zero_text = false;
  HostClock clock = read_host_clock(&first, &zero_text);
  // A clock kept in local time is right as Windows reads it.
  if (clock == kLocalClock) return;
  int have_first = clock == kHostClockOffset;
  int have_second = GetTimeOffset(&second);
  if (!have_first || !have_second) return;
  // One setting, from the clock as it stands: every further one would take
  // the local reading as UTC again and move the clock by the zone once more.
  // The marker is left as a setting at start-up leaves it, once the clock
  // has been set: a marker without a setting would keep every later start-up
  // from putting the clock right.
  if (set_system_time_from(unix_now() + first - 2 * second, "SetUtcTimeAfterHib", "sUtc is NULL.",
                           "Start set time after hib.", "End set time after hib."))
    CreateSetTimeKey();
}
