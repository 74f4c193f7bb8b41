#include <windows.h>

#include <string.h>

#include "common/free_space/free_space.h"
#include "setup/command_line.h"
#include "setup/fresh_install.h"
#include "setup/install_state.h"
#include "setup/messages.h"
#include "setup/os_detection.h"
#include "setup/platform_checks.h"
#include "setup/setup_flow.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"
#include "setup/shutdown_script.h"
#include "setup/upgrade_staging.h"

namespace {

const double kMinimumFreeMB = 100.0;
const char kOldestUpgradable[] = "1.2.0.0";

typedef BOOL(WINAPI *IsWow64Process_fn)(HANDLE, PBOOL);

// Decided before anything is logged: the log's folder depends on it.
void decide_wow64() {
  HMODULE kernel = GetModuleHandleA("kernel32");
  IsWow64Process_fn is_wow64 =
      kernel ? reinterpret_cast<IsWow64Process_fn>(
                   reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "IsWow64Process")))
             : NULL;
  if (is_wow64) {
    BOOL wow = FALSE;
    bIsWow64 = is_wow64(GetCurrentProcess(), &wow) && wow;
    return;
  }
  // Every Windows without the function is a 32-bit one, where any user may
  // have made a "C:\Program Files (x86)" folder.
  bIsWow64 = FALSE;
  WriteSetupLog("GetProcAddress for IsWow64Process failed with %lu", static_cast<unsigned long>(GetLastError()));
}

// A refusal: logged, shown unless quiet, exit code 1.
int refuse(const char *line, MessageId message) {
  WriteSetupLog("%s", line);
  if (!quietMode) ShowMessage(message);
  return 1;
}

int upgrade(const char *osDir) {
  if (!quietMode && !ConfirmUpgrade(MSG_CONFIRM_UPGRADE)) return 1;
  if (!upgradeSupported) return refuse("[upgrade] Don't support manual upgrade for win2000", MSG_OS_TOO_OLD);
  char installed[MAX_PATH], own[MAX_PATH];
  GetPVDriverVersion(installed);
  GetSetupVersion(own);
  // By number: 1.10.0.0 is newer than 1.2.0.0, not older.
  if (CompareVersionText(installed, kOldestUpgradable) < 0)
    return refuse("[upgrade] Don't support manual upgrade for the old pvdriver version(1.2.0.0 before)!",
                  MSG_PVDRIVER_TOO_OLD);
  if (strcmp(installed, own) == 0)
    return refuse("[upgrade] Don't support manual upgrade for the same pvdriver version!", MSG_SAME_VERSION);
  if (GetFreeSpaceMB() < kMinimumFreeMB)
    return refuse("[upgrade] Error, Free Space in System Partition less then 100M!", MSG_LOW_DISK_SPACE);
  // The last check has passed and Setup goes on to change the machine: a
  // registration whose script is gone goes first (the monitor also takes it
  // out at every start).
  RemoveGoneGpoScript();
  // The root stays held while its script is registered.
  HandleHolder root;
  if (!CopyUpgradeFiles(osDir) || !HoldStagingRoot(&root)) {
    WriteSetupLog("[upgrade] CopyUpgradeFiles failed");
    return 1;
  }
  if (!AddGpoScriptWow64()) {
    WriteSetupLog("[upgrade] Add shutdown.bat failed");
    return 1;
  }
  WriteSetupLog("[upgrade] install upgrade files succeed!");
  AskReboot(MSG_UPGRADE_DONE, quietMode);
  return 0;
}

int convert(const char *osDir) {
  if (!quietMode && !ConfirmUpgrade(MSG_CONFIRM_INSTALL)) return 1;
  if (GetFreeSpaceMB() < kMinimumFreeMB)
    return refuse("[P2V upgrade] Error, Free Space in System Partition less then 100M!", MSG_LOW_DISK_SPACE);
  if (!CheckXenPCI()) {
    if (!quietMode) ShowMessage(MSG_XENPCI_ABNORMAL);
    return 1;
  }
  // As in the upgrade: the script staged next must not also run again at the
  // next shutdown through a registration left from before.
  RemoveGoneGpoScript();
  // The root stays held while its script runs, so that no one puts another
  // folder at its name meanwhile.
  HandleHolder root;
  if (!CopyUpgradeFiles(osDir) || !HoldStagingRoot(&root)) {
    WriteSetupLog("[P2V upgrade] CopyUpgradeFiles failed");
    return 1;
  }
  if (!ExecShutdownBat()) {
    WriteSetupLog("[P2V upgrade] Exec shutdown.bat failed");
    return 1;
  }
  WriteSetupLog("[P2V upgrade] Exec shutdown.bat success");
  AskReboot(MSG_INSTALL_DONE, quietMode);
  return 0;
}

}  // namespace

int SetupMain(int argc, char **argv) {
  decide_wow64();
  char cmd[512];
  JoinArguments(argc, argv, cmd);
  WriteSetupLog("cmd=%s", cmd);
  if (strstr(cmd, "/checkinstall")) return IsPVDriverInstalled() ? 1 : 0;
  if (strstr(cmd, "/quiet")) {
    quietMode = TRUE;
    WriteSetupLog("Using quiet mode!");
  }
  systemLcid = GetSystemDefaultLCID();
  switch (CheckCompatibilityMode()) {
    case 1:
      return refuse("setup is running in compatibility mode", MSG_COMPATIBLE_MODE);
    case -1:
      WriteSetupLog("check compatibility mode failed");
      break;
    default:
      WriteSetupLog("setup is running in common mode");
      break;
  }
  char osDir[512] = {0};
  if (!GetOSVersion(osDir)) {
    WriteSetupLog("get os version failed");
    return 1;
  }
  switch (check_pvdriver()) {
    case 1:
      return upgrade(osDir);
    case 2:
      return convert(osDir);
    default:
      break;
  }
  WriteSetupLog("System don't install PV Driver!");
  char arguments[512];
  int left_out = QuoteArguments(argc, argv, arguments);
  if (left_out > 0) WriteSetupLog("%d arguments do not fit on the package's command line", left_out);
  // A fresh install that started no package has installed nothing.
  return InstallPVDriver(arguments) ? 0 : 1;
}
