// The service's entry point and its control handler.
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/service/service_control.h"
#include "monitor/service/startup.h"

namespace {

void write_service_flag_false(xenbus_handle h) { xb_write(h, "control/zyr/monitor-service-flag", "false"); }

}  // namespace

// Reports start pending, registers the handler, reports running, then hands the thread to
// do_monitoring, which ends the process rather than returning. The handle is stored even when it
// is null.
void WINAPI service_main(DWORD argc, LPSTR *) {
  printf("argc = %d\n", static_cast<int>(argc));
  printf("Entering service_main\n");
  InitServiceStatus(SERVICE_START_PENDING);
  // The status handle has to exist before any state can be reported, hence this order.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(GUESTWATCH_SERVICE_NAME, control_handler);
  SetServiceStatusHandle(handle);
  if (!handle) {
    GW_LOG("RegisterService failed.");
    return;
  }
  ReportServiceState(SERVICE_RUNNING, false);
  do_monitoring();
}

void WINAPI control_handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Stopped is reported first; on shutdown the store flag is then set to false through a fresh
      // connection that its holder closes.
      ReportServiceState(SERVICE_STOPPED, true);
      if (control == SERVICE_CONTROL_SHUTDOWN) {
        HandleHolder xs(open_xenbus_device());
        if (!xs.valid()) {
          GW_LOG("Inner shutdown protect open xenstore failed!");
          return;
        }
        write_service_flag_false(xs.get());
      }
      return;
    default:
      // Any other control just reports the current status again.
      ReportServiceStatus();
      return;
  }
}
