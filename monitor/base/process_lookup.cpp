/*
 * Finds processes by their executable's base name and ends a process by id. Each lookup walks the
 * system's process list afresh through scan_processes. That pass records the first match, the
 * first match other than this process, and whether this process itself matched; the three public
 * lookups each pick from that record. killProcessById first enables the debug privilege on the
 * monitor's own token, then opens the target with g_killProcessAccess, whose value the build's
 * access definition chooses.
 */
#include <windows.h>
#include <psapi.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/process_lookup.h"

namespace {

// The result of one pass; list_read stays false when the list could not be read, leaving every
// other field at its default.
struct NameScan {
  bool list_read = false;
  bool found_self = false;
  DWORD first = 0;        // first match
  DWORD first_other = 0;  // first match that is not this process
};

NameScan scan_processes(const char *name) {
  NameScan scan;
  DWORD ids[1024];
  DWORD needed = 0;
  if (!EnumProcesses(ids, sizeof(ids), &needed)) return scan;
  scan.list_read = true;
  const DWORD self = GetCurrentProcessId();
  // needed is the number of bytes filled, so it is divided by the size of an id; a list longer
  // than 1024 ids is cut at that many.
  for (DWORD i = 0; i < needed / sizeof(DWORD); ++i) {
    // A process that cannot be opened for querying and reading, or whose first module cannot be
    // listed, is skipped and so never matches.
    HandleHolder process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]));
    if (!process.valid()) continue;
    HMODULE module;
    DWORD module_bytes = 0;
    // Only one module is asked for: the first one listed, the executable, whose base name is
    // compared.
    if (!EnumProcessModules(process.get(), &module, sizeof(module), &module_bytes)) continue;
    // Per process, so that a name that cannot be read is not the previous one.
    char found[MAX_PATH] = "UnknownProcess";
    GetModuleBaseNameA(process.get(), module, found, sizeof(found));
    if (_stricmp(found, name) != 0) continue;
    if (!scan.first) scan.first = ids[i];
    if (ids[i] == self) scan.found_self = true;
    else if (!scan.first_other) scan.first_other = ids[i];
  }
  return scan;
}

}  // namespace

DWORD getProcessIdByName(const char *name) { return scan_processes(name).first; }

DWORD getOtherProcessIdByName(const char *name) { return scan_processes(name).first_other; }

int IsOnlyProcessOfName(const char *name) {
  NameScan scan = scan_processes(name);
  // This process counts only if its own entry could be opened and named; otherwise found_self
  // stays false and the answer is 0.
  return scan.list_read && scan.found_self && !scan.first_other;
}

int enableDebugPrivilege(HANDLE token) {
  TOKEN_PRIVILEGES tp;
  if (!LookupPrivilegeValueA(NULL, SE_DEBUG_NAME, &tp.Privileges[0].Luid)) {
    printf("\nlookupprivilegevalue error:%s", ConsoleNumberText(GetLastError()).text);
    return 0;
  }
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The return value is not checked: the last error read right after tells both an outright
  // failure and a partial assignment apart from a success.
  AdjustTokenPrivileges(token, FALSE, &tp, sizeof(tp), NULL, NULL);
  // A privilege the token lacks is "not all assigned": a failure too.
  DWORD error = GetLastError();
  if (error != ERROR_SUCCESS) {
    printf("adjusttokenprivileges failed: %lu\n", static_cast<unsigned long>(error));
    return 0;
  }
  return 1;
}

int killProcessById(DWORD pid) {
  HandleHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token.out())) {
    printf("\nopen current process token failed:%s", ConsoleNumberText(GetLastError()).text);
    return 0;
  }
  // The privilege stays enabled on the monitor's own token after this, whether or not the kill
  // succeeds.
  if (!enableDebugPrivilege(token.get())) return 0;
  HandleHolder process(OpenProcess(g_killProcessAccess, FALSE, pid));
  if (!process.valid()) {
    printf("\nopen process %s failed:%s", ConsoleNumberText(pid).text, ConsoleNumberText(GetLastError()).text);
    return 0;
  }
  // The token and process holders close their handles on each return.
  if (!TerminateProcess(process.get(), 1)) {
    printf("\nterminateprocess failed:%s", ConsoleNumberText(GetLastError()).text);
    return 0;
  }
  return 1;
}
