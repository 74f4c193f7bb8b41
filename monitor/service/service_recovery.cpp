/*
 * Sets the service's failure actions, so that the service control manager restarts the monitor
 * after it ends its own process.
 */
#include <windows.h>
#include <winsvc.h>

#include "monitor/base/logging.h"
#include "monitor/service/service_recovery.h"

namespace {

const DWORD kRestartDelayMs = 10000;
const DWORD kFailureCountResetS = 24 * 60 * 60;

}  // namespace

BOOL SetServiceRecovery(SC_HANDLE service) {
  // The last action holds for every later failure too.
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs}};
  // A reset period of 86400 s clears the failure count after a day; the NULL reboot message and
  // command leave those unset.
  SERVICE_FAILURE_ACTIONSA recovery = {kFailureCountResetS, NULL, NULL, 3, actions};
  if (ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &recovery)) return TRUE;
  GW_LOG("ChangeServiceConfig2 failed (%lu)", static_cast<unsigned long>(GetLastError()));
  return FALSE;
}
