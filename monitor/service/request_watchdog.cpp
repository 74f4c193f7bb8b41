#include "monitor/service/request_watchdog.h"

#include "monitor/base/logging.h"
#include "monitor/base/worker_thread.h"
#include "xenstore/xenbus.h"

unsigned __stdcall watch_store_requests(void *) {
  for (;;) {
    Sleep(kRequestCheckPeriodMs);
    DWORD waited = 0;
    if (!xb_oldest_request_ms(&waited) || waited <= kRequestAnswerLimitMs) continue;
    // The waiting thread cannot be freed (a synchronous read has no time-out
    // and no cancel on the oldest Windows), and a late reply would answer the
    // wrong request on a reopened connection: a fresh process is the way back.
    GW_LOG("No answer from XenStore for %lu s; the monitor ends.", static_cast<unsigned long>(waited / 1000));
    EndMonitorProcess();
  }
}
