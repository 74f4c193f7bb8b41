// The install-state key as the Windows 2000 build writes it, its version
// report from the registry alone, and its running flags.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/install_state/install_state.h"
#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/process_start.h"
#include "monitor/service/startup.h"
#include "monitor/upgrade/install_state.h"
#include "monitor/w2k/w2k_monitor.h"

namespace {

// The write path keeps its trailing backslash; SetPvDriverVer reads through kInstallStateKey
// instead.
const char kInstallStateKeyForWrites[] = "SYSTEM\\Setup\\QuarnexPV\\";

// Sets one REG_SZ value of the install-state key, stored without its NUL.
void set_install_value(const char *name, const char *value) {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKeyForWrites, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) {
    printf("Open the key failed!\n");
    return;
  }
  // The length is strlen(value), without the NUL, so "true" is stored as four bytes.
  if (RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value), DWORD(strlen(value))) !=
      ERROR_SUCCESS)
    printf("Set the key value failed!\n");
  else
    printf("Change value successed!\n");
}

}  // namespace

void addRebootAndInstallFlag() { set_install_value("rebootFlag", "true"); }

void CompleteRestore() { set_install_value("completeRestore", "1"); }

void SetPvDriverVer(xenbus_handle h) {
  // Zero-filled, so a missing key or version leaves an empty string, and that empty string is
  // still written to both host keys.
  char version[MAX_PATH] = {0};
  KeyHolder key;
  // Only query access is asked for, because the version is only read here.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, KEY_QUERY_VALUE, key.out()) == ERROR_SUCCESS)
    ReadInstalledVersion(key.get(), version);
  xb_write(h, "control/zyr/pvdriver-version", version);
  xb_write(h, "control/zyr/upgrade/version/pvdriver", version);
}

void SetRunningFlags(xenbus_handle h) {
  xb_write(h, "control/zyr/vm_state", "running");
  WriteLogFile("vm_running");
  // Each flag goes to the host first, then gets its own line in the text log.
  xb_write(h, "control/zyr/monitor-service-flag", "true");
  WriteLogFile("monitor-service-flag is true");
  char powercfg[MAX_PATH];
  // powercfg is started only when its path under the system folder is found; its outcome is not
  // checked here.
  if (SystemProgramPath("powercfg.exe", powercfg)) StartProgramHidden(powercfg, "/h off");
}
