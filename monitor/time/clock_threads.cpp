/*
 * Three thread bodies each read the host's clock mode once on their own connection and, when it is
 * theirs, loop over a one-cycle function. In "sync" mode SyncTimeOnce sets the system time from
 * the host's nanosecond reply, and CheckTimezoneOnce reports the guest's offset from UTC. In
 * "free" mode FreeTimeOnce moves the local clock forward by the host's offset. Every host reply is
 * parsed strictly and checked against the 2000 to 2099 window before anything is set. The timezone
 * loop keeps the last zone it reported in a local variable, so it writes only when the zone
 * changes.
 */
#include <windows.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/xs_string.h"
#include "monitor/time/clock_setting.h"
#include "monitor/time/clock_threads.h"
#include "monitor/time/time_text.h"

namespace {

const char kModeKey[] = "control/zyr/clock/mode";

// Joins the two halves into one count of 100 ns units, so two times can be compared by
// subtraction.
LONGLONG filetime_value(const FILETIME &ft) {
  return LONGLONG((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Reads the mode on the thread's connection: 1 when it is `mode`; else logs
// `other`, closes the connection and gives 0.
int mode_is(xenbus_handle h, const char *mode, const char *function, const char *other) {
  XsString value(xb_read(h, kModeKey));
  if (value.is(mode)) return 1;
  WriteDebugLog(function, __LINE__, "%s", other);
  // The connection belongs to the thread. A thread whose mode is not its own closes it here, and
  // its caller returns 0 without using it again.
  CloseHandle(h);
  return 0;
}

// The host's answer to a time request as nanoseconds: 1, or 0 when there was
// no answer or it was not a number and nothing else.
int read_host_ns(xenbus_handle h, uint32_t type, uint64_t *ns) {
  size_t length = 0;
  XsString reply(xb_read_syn_time_reply(h, type, &length));
  // A null reply means no answer. ParseHostTimeReply also refuses a reply with non-NUL bytes after
  // its first NUL.
  return reply.get() && ParseHostTimeReply(reply.get(), length, ns);
}

}  // namespace

// 10,000,000 units of 100 ns make one second. A difference of 15,000,000 (1.5 s) in either
// direction gives 1; exactly 10,000,000 gives 0.
int TimesDifferMoreThanASecond(LONGLONG host, LONGLONG system) {
  LONGLONG diff = host - system;
  return diff > 10000000 || diff < -10000000;
}

int SyncTimeOnce(xenbus_handle h) {
  uint64_t ns = 0;
  if (!read_host_ns(h, XS_SYN_TIME, &ns)) {
    printf("failed\n");
    return 0;
  }
  // Only the whole seconds are checked against the window; the sub-second part cannot move a time
  // across a year boundary that matters here.
  if (!IsPlausibleClock(int64_t(ns / 1000000000ULL))) {
    WriteDebugLog("do_syn_time", __LINE__, "The host time %" PRIu64 " ns is not within 2000 to 2099; not set.", ns);
    return 0;
  }
  CalendarTime tm;
  ConvertSecondsToTm(ns / 1000000000ULL, &tm);
  SYSTEMTIME host;
  // The milliseconds come from the remainder. For ns = 1,700,000,000,123,456,789, ns / 1,000,000 =
  // 1,700,000,000,123, and % 1000 gives 123.
  CalendarToSystemTime(&tm, WORD(ns / 1000000ULL % 1000), &host);
  printf("sys.wMilliseconds=%d \n", host.wMilliseconds);
  SYSTEMTIME system;
  GetSystemTime(&system);
  FILETIME host_ft, system_ft;
  if (!SystemTimeToFileTime(&host, &host_ft)) {
    WriteLogFile("SystemTimeToFileTime failed!left");
    return 0;
  }
  if (!SystemTimeToFileTime(&system, &system_ft)) {
    WriteLogFile("SystemTimeToFileTime failed!right");
    return 0;
  }
  // When the clocks are within a second of each other nothing is set, and the result is 0, the
  // same as a failure.
  if (!TimesDifferMoreThanASecond(filetime_value(host_ft), filetime_value(system_ft))) return 0;
  if (!SetSystemTime(&host)) {
    WriteDebugLog("do_syn_time", __LINE__, "do_syn_time Failed.");
    printf("do_syn_time Failed \n");
    return 0;
  }
  WriteDebugLog("do_syn_time", __LINE__, "do_syn_time OK.");
  printf("do_syn_time OK \n");
  return 1;
}

int FreeTimeOnce(xenbus_handle h) {
  uint64_t ns = 0;
  if (!read_host_ns(h, XS_FREE_TIME, &ns)) {
    WriteDebugLog("do_free_time", __LINE__, "Read XEN_SYN_TIME failed.");
    return 0;
  }
  // An offset under one second is ignored.
  if (ns < 1000000000ULL) return 0;
  // The step is bounded by where it leads: an offset past 2100 is no clock.
  const int64_t now = int64_t(time(NULL));
  const uint64_t step = ns / 1000000000ULL;
  // The step is first checked on its own, which keeps the int64 cast non-negative and the sum from
  // overflowing. For example, now about 1.7e9 plus a step of 3e9 passes 4,102,444,800 and is
  // refused. Because ns is unsigned, this cycle can only move the clock forward.
  if (step >= uint64_t(kLatestClockSeconds) || !IsPlausibleClock(now + int64_t(step))) {
    WriteDebugLog("do_free_time", __LINE__,
                  "The clock offset %" PRIu64 " ns would take the clock outside 2000 to 2099; not applied.", ns);
    return 0;
  }
  SYSTEMTIME st;
  // The local calendar is needed because SetLocalTime takes local time, not UTC.
  if (!LocalSystemTimeOf(now + int64_t(step), &st)) {
    WriteDebugLog("do_free_time", __LINE__, "localtime failed.");
    return 0;
  }
  if (!SetLocalTime(&st)) {
    WriteDebugLog("do_free_time", __LINE__, "SetLocalTime Failed.");
    return 0;
  }
  WriteDebugLog("do_free_time", __LINE__, "SetLocalTime OK.");
  return 1;
}

void CheckTimezoneOnce(xenbus_handle h, float *previous) {
  SYSTEMTIME system, local;
  GetSystemTime(&system);
  GetLocalTime(&local);
  FILETIME system_ft, local_ft;
  LONGLONG diff = 0;
  // If either conversion fails, diff stays 0 and the zone is taken as 0 hours.
  if (!SystemTimeToFileTime(&system, &system_ft)) WriteLogFile("SystemTimeToFileTime failed!left");
  else if (!SystemTimeToFileTime(&local, &local_ft)) WriteLogFile("SystemTimeToFileTime failed!right");
  else diff = filetime_value(local_ft) - filetime_value(system_ft);
  // The zone is cut to whole seconds before hours are formed. For example, +5:30 is 19,800 s,
  // which gives 5.50.
  LONGLONG zone = diff / 10000000;
  float hours = float(double(zone) / 3600.0);
  printf("dft =%" PRId64 "\n", int64_t(diff));
  printf("zone = %" PRId64 "\n", int64_t(zone));
  printf("zone = %.2f\n", double(hours));
  // Exact float comparison. previous starts at 0.0, so a guest on UTC writes nothing on the first
  // cycle.
  if (!(hours == *previous)) {
    char text[8];
    // Eight bytes hold the widest zone, "-12.00", with its NUL.
    snprintf(text, sizeof(text), "%.2f", double(hours));
    xb_write(h, "control/zyr/clock/rtc_timezone", text);
    WriteDebugLog("do_check_timezone", __LINE__, "Timezone check done.");
  }
  *previous = hours;
}

unsigned __stdcall do_syn_time(void *connection) {
  xenbus_handle h = static_cast<xenbus_handle>(connection);
  if (!mode_is(h, "sync", "do_syn_time", "The time mode is free mode.")) return 0;
  GW_LOG("Enter do_syn_time.");
  printf("Enter do_syn_time \n");
  for (;;) {
    // The pause comes first, so the first sync runs 60 s after the thread starts.
    Sleep(60000);
    SyncTimeOnce(h);
  }
}

unsigned __stdcall do_free_time(void *connection) {
  xenbus_handle h = static_cast<xenbus_handle>(connection);
  if (!mode_is(h, "free", "do_free_time", "The time mode is sysnc mode.")) return 0;
  GW_LOG("Enter do_free_time.");
  for (;;) {
    Sleep(30000);
    FreeTimeOnce(h);
  }
}

unsigned __stdcall do_check_timezone(void *connection) {
  xenbus_handle h = static_cast<xenbus_handle>(connection);
  if (!mode_is(h, "sync", "do_check_timezone", "Not sync mode.")) return 0;
  float previous = 0.0f;
  for (;;) {
    // The zone is checked at once, then every 5 s.
    CheckTimezoneOnce(h, &previous);
    Sleep(5000);
  }
}
