/*
 * Holds the flags that the monitor shares and the service record. The record's critical section is
 * set up by its constructor before main. The reporters copy the record and its handle under that
 * lock, then call SetServiceStatus after leaving it, so a slow call to the service control manager
 * never blocks the control handler or the polling loops.
 */
#include "monitor/base/monitor_state.h"

#include "common/win_holders.h"

// Normal mode starts at 1; the other flags start at zero, as statics do.
volatile LONG g_normal_mode = 1;
volatile LONG g_restartvda;
volatile LONG g_exinfo;
volatile LONG g_disable_exinfo;

namespace {

struct ServiceRecord {
  CRITICAL_SECTION lock;
  SERVICE_STATUS status;  // g_ServiceStatus: only under lock
  SERVICE_STATUS_HANDLE handle;
  // Value-initialised, so the status stays all zero until InitServiceStatus fills it.
  ServiceRecord() : status(), handle() { InitializeCriticalSection(&lock); }
};
ServiceRecord g_ServiceStatus;

}  // namespace

DWORD GetServiceState() {
  CriticalSectionHolder lock(&g_ServiceStatus.lock);
  return g_ServiceStatus.status.dwCurrentState;
}

void SetServiceState(DWORD state) {
  CriticalSectionHolder lock(&g_ServiceStatus.lock);
  g_ServiceStatus.status.dwCurrentState = state;
}

void SetServiceStatusHandle(SERVICE_STATUS_HANDLE handle) {
  CriticalSectionHolder lock(&g_ServiceStatus.lock);
  g_ServiceStatus.handle = handle;
}

void InitServiceStatus(DWORD state) {
  CriticalSectionHolder lock(&g_ServiceStatus.lock);
  SERVICE_STATUS &s = g_ServiceStatus.status;
  s.dwServiceType = 0x30;
  s.dwCurrentState = state;
  s.dwControlsAccepted = SERVICE_ACCEPT_SHUTDOWN;
  s.dwWin32ExitCode = 0;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = 0;
}

BOOL ReportServiceState(DWORD state, bool clear_exit_code) {
  SERVICE_STATUS copy;
  SERVICE_STATUS_HANDLE handle;
  {
    CriticalSectionHolder lock(&g_ServiceStatus.lock);
    if (clear_exit_code) g_ServiceStatus.status.dwWin32ExitCode = 0;
    g_ServiceStatus.status.dwCurrentState = state;
    // The report is copied in one step, so it is consistent even if the handler changes the state
    // right after.
    copy = g_ServiceStatus.status;
    handle = g_ServiceStatus.handle;
  }
  return SetServiceStatus(handle, &copy);
}

BOOL ReportServiceStatus() {
  SERVICE_STATUS copy;
  SERVICE_STATUS_HANDLE handle;
  {
    CriticalSectionHolder lock(&g_ServiceStatus.lock);
    copy = g_ServiceStatus.status;
    handle = g_ServiceStatus.handle;
  }
  return SetServiceStatus(handle, &copy);
}
