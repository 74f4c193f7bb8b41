// Setting the guest clock once: at start-up and after a restore, from the
// real-time-clock offset that the host keeps under the VM's own path.
#pragma once
#include <windows.h>

#include <stdint.h>

// The calendar fields of a time in seconds since 1970 (UTC, no leap seconds).
struct CalendarTime {
  int32_t second, minute, hour;
  int32_t day;    // of the month, 1-31
  int32_t month;  // 0-11
  int32_t year;   // since 1900
  int32_t weekday;  // 0 Sunday
  int32_t yearday;  // 0-365
  int32_t daylight;  // always -1
};

// Nonzero when Windows keeps the real-time clock in UTC (RealTimeIsUniversal).
DWORD CheckTimeZoneFlag();
// Creates the SetTime marker when missing: 1 only when it was just created.
int CreateSetTimeKey();
// 1 when the CutOverFlag subkey is present (or cannot be told apart), else 0.
int CheckCutOverFlag();
void ConvertSecondsToTm(uint64_t seconds, CalendarTime *out);
// A SYSTEMTIME from calendar fields with the given milliseconds.
void CalendarToSystemTime(const CalendarTime *tm, WORD milliseconds, SYSTEMTIME *out);
// The local-time calendar of a time in seconds since 1970, thread-safe:
// TRUE, or FALSE when it cannot be represented.
BOOL LocalSystemTimeOf(int64_t seconds, SYSTEMTIME *out);
// The real-time-clock offset in seconds: 1 with *offset set (0 when the
// device model keeps the clock in local time), or 0 when there is none to be
// had (no connection, a failed read, a text that is not a number).
int GetTimeOffset(int64_t *offset);
// afterHib 0 at start-up, 1 after a restore. The Windows 2000 build's form
// (its start-up only) is a switch of the build table.
void SetUtcTime(int afterHib);
// After a restore: sets the system time once, to the local calendar of now +
// first - 2 x second of two readings of the offset (with offset 0 the local
// reading taken as UTC); nothing when either reading cannot be had.
void SetUtcTimeAfterHib();
