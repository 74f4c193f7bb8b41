#include "monitor/service/request_watchdog.h"

#include "monitor/base/logging.h"
#include "monitor/base/worker_thread.h"

unsigned __stdcall watch_request_connection(void *arg) {
  xenbus_shared *c = static_cast<xenbus_shared *>(arg);
  for (;;) {
    Sleep(kRequestCheckPeriodMs);
    DWORD held = 0;
    if (!xb_shared_held_for(c, &held) || held <= kRequestAnswerLimitMs) continue;
    // The waiting thread cannot be freed (a synchronous read has no time-out
    // and no cancel on the oldest Windows), and a late reply would answer the
    // wrong request on a reopened connection: a fresh process is the way back.
    GW_LOG("No answer from XenStore for %lu s; the monitor ends.", static_cast<unsigned long>(held / 1000));
    EndMonitorProcess();
  }
}
