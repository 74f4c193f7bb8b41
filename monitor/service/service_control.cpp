/*
 * Installs the GuestWatch service as an automatic own-process service that runs this executable
 * with -s, then sets its restart recovery and its description. It also removes the service, either
 * as an old leftover or on uninstall. Uninstall first writes "false" to the monitor-service flag
 * in XenStore and only then deletes the service. Each step prints its outcome and stops at the
 * first failing call.
 */
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/service/service_control.h"
#include "monitor/service/service_recovery.h"
#include "xenstore/xenbus.h"

namespace {

const char kDescription[] = "Monitors and provides various metrics to XenStore";

void write_service_flag_false(xenbus_handle h) { xb_write(h, "control/zyr/monitor-service-flag", "false"); }

// Deletes the service GuestWatch; prints `done` when it was deleted.
void delete_service(const char *done) {
  // The scoped holders close the manager and service handles on every return path.
  ServiceHandleHolder scm(OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS));
  if (!scm.get()) {
    printf("OpenSCManager failed (%s)\n", ConsoleNumberText(GetLastError()).text);
    return;
  }
  ServiceHandleHolder service(OpenServiceA(scm.get(), GUESTWATCH_SERVICE_NAME, DELETE));
  if (!service.get()) {
    printf("OpenService failed (%s)\n", ConsoleNumberText(GetLastError()).text);
    return;
  }
  // DeleteService only marks the service for deletion; the manager removes it once its open
  // handles are closed.
  if (DeleteService(service.get())) printf("%s", done);
  else printf("DeleteService failed (%s)\n", ConsoleNumberText(GetLastError()).text);
}

}  // namespace

void installService() {
  char path[MAX_PATH] = {0};
  if (!GetModuleFileNameA(NULL, path, MAX_PATH)) {
    printf("Cannot install service (%s)\n", ConsoleNumberText(GetLastError()).text);
    return;
  }
  // The module path holds at most 259 characters; two quotes and " -s" add five, so 270 bytes hold
  // any path with its NUL.
  char command[270];
  snprintf(command, sizeof(command), "\"%s\" -s", path);
  ServiceHandleHolder scm(OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS));
  if (!scm.get()) {
    printf("OpenSCManager failed (%s)\n", ConsoleNumberText(GetLastError()).text);
    return;
  }
  ServiceHandleHolder service(CreateServiceA(scm.get(), GUESTWATCH_SERVICE_NAME, "Quarnex ZYR Monitor Tools",
                                             SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                             SERVICE_ERROR_NORMAL, command, NULL, NULL, NULL, NULL, NULL));
  if (!service.get()) {
    printf("CreateService failed (%s)\n", ConsoleNumberText(GetLastError()).text);
    return;
  }
  // A failure is logged; the install goes on.
  SetServiceRecovery(service.get());
  // The value goes straight into the service's registry key, which CreateService has just made.
  addServiceDescription();
  printf("Service installed\n");
}

void addServiceDescription() {
  KeyHolder services;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS, services.out()) !=
      ERROR_SUCCESS) {
    GW_LOG("Open the key HKEY_LOCAL_MACHINE failed!");
    return;
  }
  KeyHolder service;
  if (RegOpenKeyExA(services.get(), GUESTWATCH_SERVICE_NAME, 0, KEY_ALL_ACCESS, service.out()) != ERROR_SUCCESS) {
    GW_LOG("Open the key GuestWatch failed!");
    return;
  }
  // Stored as its 49 characters, without a terminating NUL.
  if (RegSetValueExA(service.get(), "Description", 0, REG_SZ, reinterpret_cast<const BYTE *>(kDescription),
                     DWORD(strlen(kDescription))) != ERROR_SUCCESS)
    GW_LOG("Set value of the key Description failed!");
  // Printed even when setting the value failed; only the two failed opens return early.
  printf("Change service description successed!\n");
}

// Unlike uninstall, this leaves the store flag alone and prints its own message.
void removeOldService() { delete_service("Old Service removed\n"); }

void uninstallService() {
  HandleHolder xs(open_xenbus_device());
  // Without a store connection the flag cannot be cleared, and the service stays installed.
  if (!xs.valid()) return;
  write_service_flag_false(xs.get());
  delete_service("Service removed\n");
}
