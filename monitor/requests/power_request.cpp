#include <windows.h>
#include <powrprof.h>
#include <winuser.h>

#include <stdio.h>
#include <string.h>

#include "monitor/requests/power_request.h"
#include "common/win_holders.h"
#include "monitor/service/xs_string.h"
#include "monitor/service/logging.h"
#include "monitor/service/monitor_state.h"
#include "monitor/service/worker_thread.h"

volatile LONG g_shutdownMode = 0;
volatile LONG g_shutdownAgainFlag = 0;

namespace {

const char kShutdownKey[] = "control/shutdown";
const char kStagedScript[] = "C:\\zyrtools_temp\\pvdriver\\shutdown.bat";
const DWORD kRetryDelayMs = 600000;

enum PowerAction { kNoAction, kPowerOff, kReboot, kHibernate };

PowerAction action_of(const char *value) {
  if (strcmp(value, "poweroff") == 0 || strcmp(value, "halt") == 0) return kPowerOff;
  if (strcmp(value, "reboot") == 0) return kReboot;
  if (strcmp(value, "hibernate") == 0) return kHibernate;
  return kNoAction;
}

// The failure texts of the privilege step, as each caller words them; a
// NULL text fails without a message.
struct PrivilegeTexts {
  const char *function;
  const char *open_token;
  const char *allocate;
  const char *lookup;
  const char *adjust;
};

// Enables SeShutdownPrivilege on the own token: 1, or 0 after logging.
// AdjustTokenPrivileges succeeds even when the token lacks the privilege, so
// its last error tells whether the privilege was really enabled.
int enable_shutdown_privilege(const PrivilegeTexts &t) {
  HandleHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out())) {
    WriteDebugLog(t.function, __LINE__, "%s", t.open_token);
    return 0;
  }
  TOKEN_PRIVILEGES *tp = static_cast<TOKEN_PRIVILEGES *>(malloc(sizeof(TOKEN_PRIVILEGES)));
  if (!tp) {
    WriteDebugLog(t.function, __LINE__, "%s", t.allocate);
    return 0;
  }
  memset(tp, 0, sizeof(TOKEN_PRIVILEGES));
  int ok = 0;
  if (!LookupPrivilegeValueA(NULL, SE_SHUTDOWN_NAME, &tp->Privileges[0].Luid)) {
    WriteDebugLog(t.function, __LINE__, "%s", t.lookup);
  } else {
    tp->PrivilegeCount = 1;
    tp->Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    SetLastError(ERROR_SUCCESS);
    BOOL adjusted = AdjustTokenPrivileges(token.get(), FALSE, tp, 0, NULL, NULL);
    DWORD error = GetLastError();
    if (adjusted && error == ERROR_SUCCESS) ok = 1;
    else if (t.adjust) WriteDebugLog(t.function, __LINE__, "%s", t.adjust);
  }
  free(tp);
  return ok;
}

int staged_script_exists() {
  DWORD attributes = GetFileAttributesA(kStagedScript);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int is_patching() { return staged_script_exists() || WinXPIsPatch() == 1 || Win7IsPatch() == 1; }

}  // namespace

int WinXPIsPatch() {
  // Only the system's own copy: a DLL of that name elsewhere on the search
  // path would run with the service's rights.
  char path[MAX_PATH];
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH - sizeof("\\wuaueng.dll")) return 0;
  strcat(path, "\\wuaueng.dll");
  HMODULE module = LoadLibraryA(path);
  if (!module) return 0;
  typedef HRESULT(WINAPI * CheckForUpdatesAtShutdown)(DWORD *);
  CheckForUpdatesAtShutdown check =
      reinterpret_cast<CheckForUpdatesAtShutdown>(reinterpret_cast<void *>(GetProcAddress(module, "WUCheckForUpdatesAtShutdown")));
  int waiting = 0;
  if (check) {
    DWORD updates = 0;
    check(&updates);
    if (updates) {
      GW_LOG("Xp has patching.");
      waiting = 1;
    }
  }
  FreeLibrary(module);
  return waiting;
}

int Win7IsPatch() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\UAS",
                    0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
    return 0;
  DWORD count = 0;
  DWORD size = sizeof(count);
  LSTATUS st = RegQueryValueExA(key.get(), "UpdateCount", NULL, NULL, reinterpret_cast<BYTE *>(&count), &size);
  key.close();
  if (st == ERROR_SUCCESS && count != 0) {
    GW_LOG("Win7 has patching.");
    return 1;
  }
  return 0;
}

int do_shutdown(int mode) {
  GW_LOG("do_shutdown start.");
  static const PrivilegeTexts texts = {"do_shutdown", "OpenProcessToken failed.",
                                       "Error allocating memory needed to call tp.", "LookupPrivilegeValue failed.",
                                       "AdjustTokenPrivileges failed."};
  if (!enable_shutdown_privilege(texts)) return -1;
  UINT flags = mode == 1 ? (EWX_REBOOT | EWX_FORCE) : (EWX_POWEROFF | EWX_FORCE);
  if (!ExitWindowsEx(flags, 0)) {
    GW_LOG("InitiateSystemShutdownEx failed.");
    return -1;
  }
  WriteShared(&g_shutdownMode, mode);
  if (ReadShared(&g_shutdownAgainFlag) == 0 && !StartWorkerThread(ShutdownAgain, NULL))
    GW_LOG("Start thread for ShutdownAgain failed.");
  GW_LOG("InitiateSystemShutdownEx succeeded.");
  return 0;
}

unsigned __stdcall ShutdownAgain(void *) {
  Sleep(kRetryDelayMs);
  WriteShared(&g_shutdownAgainFlag, 1);
  GW_LOG("Shutdown again begin.");
  do_shutdown(ReadShared(&g_shutdownMode));
  return 0;
}

int do_hibernate() {
  static const PrivilegeTexts texts = {"do_hibernate", "OpenProcessToken failed",
                                       "Error allocating memory needed to call tp", "LookupPrivilegeValue failed",
                                       NULL};
  if (!enable_shutdown_privilege(texts)) return -1;
  if (!SetSuspendState(TRUE, FALSE, FALSE)) {
    GW_LOG("hibernate failed");
    return -1;
  }
  return 0;
}

int do_shutdown_watch_proc(xenbus_handle h) {
  if (h == INVALID_HANDLE_VALUE || h == NULL) {
    GW_LOG("Xen store handle is null.");
    return -1;
  }
  XsString value(xb_read(h, kShutdownKey));
  if (!value.get()) {
    GW_LOG("Read control/shutdown failed.");
    return -1;
  }
  GW_LOG("Std_path=%s.", value.get());
  PowerAction action = action_of(value.get());
  if (action == kNoAction) return -1;
  // The request is taken: clear it, so that the watch that fires at the next
  // start does not find it and power the guest down again.
  xb_write(h, kShutdownKey, "");
  if (is_patching()) {
    xb_write(h, "control/zyr/vm_state", "patching");
    GW_LOG("Vm_patching.");
  }
  if (action == kHibernate) return do_hibernate();
  return do_shutdown(action == kReboot ? 1 : 0);
}

unsigned __stdcall do_watch_shutdown(void *watch_connection) {
  xenbus_handle watch = static_cast<xenbus_handle>(watch_connection);
  xenbus_handle requests = open_xenbus_device();
  if (requests == INVALID_HANDLE_VALUE) {
    GW_LOG("Can not open xenstore.");
    CloseHandle(watch);
    EndMonitorProcess();
  }
  char event[XS_MSG_SIZE];
  memset(event, 0, sizeof(event));
  while (xb_wait_event(watch, event) == 0) {
    if (GetServiceState() != SERVICE_RUNNING) {
      GW_LOG("Service not running.");
      break;
    }
    if (strstr(event, kShutdownKey)) do_shutdown_watch_proc(requests);
    memset(event, 0, sizeof(event));
  }
  CloseHandle(requests);
  CloseHandle(watch);
  SetServiceState(SERVICE_STOPPED);
  GW_LOG("_exit(1).");
  return 0;
}
