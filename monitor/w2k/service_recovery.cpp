// The service's recovery: this build ends its process once a power request
// or a hibernation was agreed, and after a resume from hibernation nothing
// else starts it again; the service control manager restarts it instead.
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/service/service_control.h"
#include "monitor/w2k/w2k_monitor.h"

namespace {

const DWORD kRestartDelayMs = 10000;
const DWORD kFailureCountResetS = 24 * 60 * 60;

}  // namespace

void setServiceRecovery() {
  ServiceHandleHolder scm(OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS));
  if (!scm.get()) {
    printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
    return;
  }
  ServiceHandleHolder service(OpenServiceA(scm.get(), GUESTWATCH_SERVICE_NAME, SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service.get()) {
    printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
    return;
  }
  // The last action holds for every later failure too.
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs}};
  SERVICE_FAILURE_ACTIONSA recovery = {kFailureCountResetS, NULL, NULL, 3, actions};
  if (!ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &recovery))
    printf("ChangeServiceConfig2 failed (%d)\n", static_cast<int>(GetLastError()));
}
