#include <windows.h>

#include <process.h>
#include <stdio.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/reports/report_writer.h"
#include "monitor/service/heartbeat.h"

volatile LONG g_heartbeatRate;
volatile LONG g_heartbeatRunning;
volatile LONG g_heartbeatCount;

namespace {

HANDLE g_hHeartbeatMutex;   // "HeartBeatMutexFlag": held by the running heartbeat thread
HANDLE g_hHeartbeatWake;    // set when the rate changes, so the thread acts at once
HANDLE g_hHeartbeatThread;  // the one heartbeat thread, NULL while stopped

void write_heartbeat(xenbus_shared *c, const char *value) {
  XbExchangeLock lock(*c);
  WriteReportKey(c->h, "control/zyr/heartbeat", value);
}

void start_heartbeat(xenbus_shared *c) {
  if (!g_hHeartbeatMutex) {
    g_hHeartbeatMutex = CreateMutexA(NULL, FALSE, "HeartBeatMutexFlag");
    if (!g_hHeartbeatMutex) printf("Create heartbeat_mutex error!\n");
  }
  if (!g_hHeartbeatWake) g_hHeartbeatWake = CreateEventA(NULL, FALSE, FALSE, NULL);
  uintptr_t thread = g_hHeartbeatWake ? _beginthreadex(NULL, 0, do_heartbeat, c, 0, NULL) : 0;
  if (!thread) {
    WriteShared(&g_heartbeatRate, 0);
    WriteDebugLog("do_watch_process", __LINE__, "Start heartbeat failed(%u).", static_cast<unsigned>(GetLastError()));
    return;
  }
  g_hHeartbeatThread = reinterpret_cast<HANDLE>(thread);
}

// Waits for "HeartBeatMutexFlag" until it is ours (true) or the heartbeat is
// stopped meanwhile (false): another process that holds the mutex must not
// hold a stop, and with it the main loop, for ever. A wait that fails goes on
// without the mutex, as a heartbeat whose mutex could not be created does.
bool take_mutex_unless_stopped(HANDLE mutex, bool *held) {
  *held = false;
  HANDLE both[2] = {mutex, g_hHeartbeatWake};
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) {
      *held = true;
      return true;
    }
    if (w != WAIT_OBJECT_0 + 1) return true;
    if (ReadShared(&g_heartbeatRate) == 0) return false;
  }
}

void stop_heartbeat(xenbus_shared *c) {
  WriteShared(&g_heartbeatRate, 0);
  if (g_hHeartbeatThread) {
    SetEvent(g_hHeartbeatWake);
    WaitForSingleObject(g_hHeartbeatThread, INFINITE);
    CloseHandle(g_hHeartbeatThread);
    g_hHeartbeatThread = NULL;
  }
  WriteShared(&g_heartbeatCount, 0);
  write_heartbeat(c, "0");
}

}  // namespace

int parse_heartbeat_rate(const char *text, DWORD *seconds) {
  if (!text) return 0;
  if (strcmp(text, "ENOENT") == 0) {
    *seconds = 0;
    return 1;
  }
  size_t length = strlen(text);
  if (length == 0 || length > 4) return 0;
  unsigned long long value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (value > kHeartbeatRateMax) return 0;
  *seconds = static_cast<DWORD>(value);
  return 1;
}

LONG NextHeartbeatCount(LONG current) { return current < 9999 ? current + 1 : 1; }

void HeartbeatControl(xenbus_shared *c, const char *rateText) {
  DWORD rate = 0;
  if (!parse_heartbeat_rate(rateText, &rate)) {
    WriteDebugLog("do_watch_process", __LINE__, "Refused heartbeat rate \"%.32s\".", rateText);
    return;
  }
  if (rate == 0) {
    stop_heartbeat(c);
    return;
  }
  LONG old = InterlockedExchange(&g_heartbeatRate, static_cast<LONG>(rate));
  if (!g_hHeartbeatThread) start_heartbeat(c);
  else if (old != static_cast<LONG>(rate)) SetEvent(g_hHeartbeatWake);
}

unsigned __stdcall do_heartbeat(void *arg) {
  xenbus_shared *c = static_cast<xenbus_shared *>(arg);
  HANDLE mutex = g_hHeartbeatMutex;
  bool held = false;
  if (mutex && !take_mutex_unless_stopped(mutex, &held)) return 0;
  WriteShared(&g_heartbeatRunning, 1);
  for (LONG rate = ReadShared(&g_heartbeatRate); rate != 0;) {
    LONG count = NextHeartbeatCount(ReadShared(&g_heartbeatCount));
    WriteShared(&g_heartbeatCount, count);
    char text[5];
    snprintf(text, sizeof(text), "%d", static_cast<int>(count));
    write_heartbeat(c, text);
    // One period, in 64 bits; a new rate starts a new period at once and a
    // stop ends the wait.
    bool retuned;
    do {
      unsigned long long period = static_cast<unsigned long long>(rate) * 1000;
      DWORD waited = WaitForSingleObject(g_hHeartbeatWake, static_cast<DWORD>(period));
      LONG now = ReadShared(&g_heartbeatRate);
      retuned = waited == WAIT_OBJECT_0 && now != 0 && now != rate;
      rate = now;
    } while (retuned);
  }
  WriteShared(&g_heartbeatRunning, 0);
  if (held) ReleaseMutex(mutex);
  return 0;
}
