// The Windows 2000 build's service entry point and control handler: stop and
// shutdown alike make the state stopped, and the host is told nothing.
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>

#include "monitor/base/monitor_state.h"
#include "monitor/service/service_control.h"
#include "monitor/service/startup.h"

void WINAPI service_main(DWORD, LPSTR *) {
  printf("Entering service_main\n");
  InitServiceStatus(SERVICE_START_PENDING);
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(GUESTWATCH_SERVICE_NAME, control_handler);
  SetServiceStatusHandle(handle);
  if (!handle) {
    printf("RegisterServiceCtrlHandler failed\n");
    return;
  }
  ReportServiceState(SERVICE_RUNNING, false);
  do_monitoring();
}

void WINAPI control_handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) ReportServiceState(SERVICE_STOPPED, true);
  else ReportServiceStatus();
}
