#include <windows.h>
#include <powrprof.h>
#include <winuser.h>

#include <stdio.h>
#include <string.h>

#include "common/protected_path/staging_root.h"
#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/worker_thread.h"
#include "monitor/base/xs_string.h"
#include "monitor/reports/build_differences.h"
#include "monitor/requests/power_request.h"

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

// The texts of a power action, as each caller words them in each build; a
// NULL text is not logged.
struct PowerTexts {
  const char *function;
  const char *start;
  const char *open_token;
  const char *allocate;
  const char *lookup;
  const char *adjust;
  const char *call_failed;
  const char *call_succeeded;
};

const PowerTexts kShutdownTexts = {"do_shutdown",
                                   "do_shutdown start.",
                                   "OpenProcessToken failed.",
                                   "Error allocating memory needed to call tp.",
                                   "LookupPrivilegeValue failed.",
                                   "AdjustTokenPrivileges failed.",
                                   "InitiateSystemShutdownEx failed.",
                                   "InitiateSystemShutdownEx succeeded."};
const PowerTexts kOlderShutdownTexts = {"do_shutdown",
                                        NULL,
                                        "OpenProcessToken failed",
                                        "Error allocating memory needed to call tp",
                                        "LookupPrivilegeValue failed",
                                        NULL,
                                        "InitiateSystemShutdownEx failed",
                                        "InitiateSystemShutdownEx succeeded"};
const PowerTexts kHibernateTexts = {"do_hibernate",
                                    NULL,
                                    "OpenProcessToken failed",
                                    "Error allocating memory needed to call tp",
                                    "LookupPrivilegeValue failed",
                                    NULL,
                                    "hibernate failed",
                                    NULL};
// The Windows 2000 build's hibernation says nothing.
const PowerTexts kOlderHibernateTexts = {"do_hibernate", NULL, NULL, NULL, NULL, NULL, NULL, NULL};

bool older() { return g_reportBuild->olderPowerRequest != FALSE; }

void log_text(const PowerTexts &t, int line, const char *text) {
  if (text) WriteDebugLog(t.function, line, "%s", text);
}

// A notice of the Windows 2000 build goes to the text log, else to the log
// under the calling function's name.
void notice(const char *function, int line, const char *text, const char *older_text) {
  if (older()) WriteLogFile(older_text);
  else WriteDebugLog(function, line, "%s", text);
}

// Enables SeShutdownPrivilege on the own token: 1, or 0 after logging.
// AdjustTokenPrivileges succeeds even when the token lacks the privilege, so
// its last error tells whether the privilege was really enabled.
int enable_shutdown_privilege(const PowerTexts &t) {
  HandleHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out())) {
    log_text(t, __LINE__, t.open_token);
    return 0;
  }
  TOKEN_PRIVILEGES *tp = static_cast<TOKEN_PRIVILEGES *>(malloc(sizeof(TOKEN_PRIVILEGES)));
  if (!tp) {
    log_text(t, __LINE__, t.allocate);
    return 0;
  }
  memset(tp, 0, sizeof(TOKEN_PRIVILEGES));
  int ok = 0;
  if (!LookupPrivilegeValueA(NULL, SE_SHUTDOWN_NAME, &tp->Privileges[0].Luid)) {
    log_text(t, __LINE__, t.lookup);
  } else {
    tp->PrivilegeCount = 1;
    tp->Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    SetLastError(ERROR_SUCCESS);
    BOOL adjusted = AdjustTokenPrivileges(token.get(), FALSE, tp, 0, NULL, NULL);
    DWORD error = GetLastError();
    if (adjusted && error == ERROR_SUCCESS) ok = 1;
    else log_text(t, __LINE__, t.adjust);
  }
  free(tp);
  return ok;
}

// Only a script in the root Setup made counts: any user may make these
// folders where Setup's root is absent. While the root is held, no one but
// the administrators can change what it holds.
int staged_script_exists() {
  HandleHolder root(HoldSetupsStagingRoot());
  if (!root.valid()) return 0;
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
      notice("WinXPIsPatch", __LINE__, "Xp has patching.", "xp have patching");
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
    notice("Win7IsPatch", __LINE__, "Win7 has patching.", "win7 have patching");
    return 1;
  }
  return 0;
}

int do_shutdown(int mode) {
  const PowerTexts &texts = older() ? kOlderShutdownTexts : kShutdownTexts;
  log_text(texts, __LINE__, texts.start);
  if (!enable_shutdown_privilege(texts)) return -1;
  UINT flags = mode == 1 ? (EWX_REBOOT | EWX_FORCE) : (EWX_POWEROFF | EWX_FORCE);
  if (!ExitWindowsEx(flags, 0)) {
    log_text(texts, __LINE__, texts.call_failed);
    return -1;
  }
  WriteShared(&g_shutdownMode, mode);
  // The Windows 2000 build ends its process once the action was started:
  // nothing would be left to retry it.
  if (!older() && ReadShared(&g_shutdownAgainFlag) == 0 && !StartWorkerThread(ShutdownAgain, NULL))
    GW_LOG("Start thread for ShutdownAgain failed.");
  log_text(texts, __LINE__, texts.call_succeeded);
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
  const PowerTexts &texts = older() ? kOlderHibernateTexts : kHibernateTexts;
  if (!enable_shutdown_privilege(texts)) return -1;
  if (!SetSuspendState(TRUE, FALSE, FALSE)) {
    log_text(texts, __LINE__, texts.call_failed);
    return -1;
  }
  return 0;
}

int do_shutdown_watch_proc(xenbus_handle h) {
  // The Windows 2000 build's handler reports nothing but its patching notice.
  const bool quiet = older();
  if (h == INVALID_HANDLE_VALUE || h == NULL) {
    if (!quiet) GW_LOG("Xen store handle is null.");
    return -1;
  }
  XsString value(xb_read(h, kShutdownKey));
  if (!value.get()) {
    if (!quiet) GW_LOG("Read control/shutdown failed.");
    return -1;
  }
  if (!quiet) GW_LOG("Std_path=%s.", value.get());
  PowerAction action = action_of(value.get());
  if (action == kNoAction) return -1;
  // The request is taken: clear it, so that the watch that fires at the next
  // start does not find it and power the guest down again.
  xb_write(h, kShutdownKey, "");
  if (is_patching()) {
    xb_write(h, "control/zyr/vm_state", "patching");
    notice("do_shutdown_watch_proc", __LINE__, "Vm_patching.", "vm_patching");
  }
  if (action == kHibernate) return do_hibernate();
  return do_shutdown(action == kReboot ? 1 : 0);
}

unsigned __stdcall do_watch_shutdown(void *watch_connection) {
  xenbus_handle watch = static_cast<xenbus_handle>(watch_connection);
  // The Windows 2000 build's watcher ends the process once a power action
  // was started, and ends it silently.
  const bool end_after_action = older();
  xenbus_handle requests = open_xenbus_device();
  if (requests == INVALID_HANDLE_VALUE) {
    if (!end_after_action) GW_LOG("Can not open xenstore.");
    CloseHandle(watch);
    EndMonitorProcess();
  }
  char event[XS_MSG_SIZE];
  memset(event, 0, sizeof(event));
  while (xb_wait_event(watch, event) == 0) {
    if (end_after_action) printf("event shutdown\n");
    if (GetServiceState() != SERVICE_RUNNING) {
      if (!end_after_action) GW_LOG("Service not running.");
      break;
    }
    if (strstr(event, kShutdownKey) && do_shutdown_watch_proc(requests) == 0 && end_after_action) break;
    memset(event, 0, sizeof(event));
  }
  CloseHandle(requests);
  CloseHandle(watch);
  SetServiceState(SERVICE_STOPPED);
  // A started power-off, reboot or hibernation goes on without the monitor;
  // its service restarts it after a resume.
  if (end_after_action) EndMonitorProcess();
  GW_LOG("_exit(1).");
  return 0;
}
