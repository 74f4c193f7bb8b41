#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "common/win_holders.h"
#include "monitor/service/xs_string.h"
#include "monitor/service/logging.h"
#include "monitor/time/clock_setting.h"
#include "monitor/time/time_text.h"
#include "xenstore/xenbus.h"

namespace {

const char kSetTimeKey[] = "SYSTEM\\Setup\\QuarnexPV\\SetTime";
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

// Sets the system time from a local calendar; the log texts are the caller's.
void set_system_time_from(int64_t seconds, const char *function, const char *failed_conversion, const char *start,
                          const char *end) {
  SYSTEMTIME st;
  if (!LocalSystemTimeOf(seconds, &st)) {
    WriteDebugLog(function, __LINE__, "%s", failed_conversion);
    return;
  }
  WriteDebugLog(function, __LINE__, "%s", start);
  if (!SetSystemTime(&st)) WriteDebugLog(function, __LINE__, "SetSystemTime failed.");
  WriteDebugLog(function, __LINE__, "%s", end);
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
  ConnectionHolder connection;
  xenbus_handle h = connection.get();
  if (h == INVALID_HANDLE_VALUE) {
    GW_LOG("open_xenbus_device failed.");
    return 0;
  }
  XsString vm(xb_read(h, "vm"));
  if (!vm.get() || vm.is("ENOENT")) {
    GW_LOG("pBuf_vm is null.");
    return 0;
  }
  char path[1024];
  snprintf(path, sizeof(path), "%s%s", vm.get(), "/image/dmargs");
  XsString dmargs(xb_read(h, path));
  if (!dmargs.get()) {
    GW_LOG("pBuf_localtime is null.");
    return 0;
  }
  if (strstr(dmargs.get(), "localtime")) {
    GW_LOG("localtime no set time.");
    *offset = 0;
    return 1;
  }
  snprintf(path, sizeof(path), "%s%s", vm.get(), "/rtc/timeoffset");
  XsString rtc(xb_read(h, path));
  int64_t seconds = 0;
  if (!rtc.get() || !ParseRtcOffset(rtc.get(), &seconds)) {
    GW_LOG("pBuf_rtc is null.");
    return 0;
  }
  *offset = seconds;
  return 1;
}

void SetUtcTime(int afterHib) {
  if (CheckTimeZoneFlag()) return;
  if (!afterHib && CheckCutOverFlag() == 1) {
    GW_LOG("CutOverFlag is true.");
    return;
  }
  int64_t offset = 0;
  // No offset to be had is not an offset of 0: it leaves the clock alone.
  if (!GetTimeOffset(&offset)) return;
  if (offset == 0) {
    GW_LOG("Start set time RtcOffSet 0.");
    SYSTEMTIME local;
    GetLocalTime(&local);
    if (!SetSystemTime(&local)) GW_LOG("SetSystemTime failed.");
    GW_LOG("End set time RtcOffSet 0.");
    CreateSetTimeKey();
    return;
  }
  if (CreateSetTimeKey() == 0 && !afterHib) return;
  set_system_time_from(int64_t(time(NULL)) - offset, "SetUtcTime", "Localtime failed.", "Start set time.",
                       "End set time.");
}

void SetUtcTimeAfterHib() {
  if (CheckTimeZoneFlag()) return;
  int64_t first = 0, second = 0;
  int have_first = GetTimeOffset(&first);
  SetUtcTime(1);
  SetUtcTime(1);
  int have_second = GetTimeOffset(&second);
  if (!have_first || !have_second) return;
  set_system_time_from(int64_t(time(NULL)) + first - 2 * second, "SetUtcTimeAfterHib", "sUtc is NULL.",
                       "Start set time after hib.", "End set time after hib.");
}
