/*
 * Resolves functions of version.dll, userenv.dll and dbghelp.dll through SystemDllFunction and
 * caches each address in a table. Each exported wrapper fetches its entry by index, loading it on
 * first use, and calls through it. When the lookup fails, the wrapper returns zero or FALSE with
 * ERROR_PROC_NOT_FOUND set. LoadSystemDlls fills the whole table ahead of time.
 */
#include <windows.h>

#include "common/system_library.h"
#include "setup/setup_log.h"
#include "setup/system_dlls.h"

namespace {

typedef DWORD(WINAPI *GetFileVersionInfoSize_fn)(LPCSTR, LPDWORD);
typedef BOOL(WINAPI *GetFileVersionInfo_fn)(LPCSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI *VerQueryValue_fn)(LPCVOID, LPCSTR, LPVOID *, PUINT);
typedef BOOL(WINAPI *RefreshPolicy_fn)(BOOL);
typedef BOOL(WINAPI *MakeSureDirectoryPathExists_fn)(LPCSTR);

struct SystemFunction {
  const char *dll, *name;
  FARPROC address;
};

// Setup runs on one thread: the table needs no lock.
SystemFunction g_functions[] = {
    {"version.dll", "GetFileVersionInfoSizeA", NULL},
    {"version.dll", "GetFileVersionInfoA", NULL},
    {"version.dll", "VerQueryValueA", NULL},
    {"userenv.dll", "RefreshPolicy", NULL},
    {"dbghelp.dll", "MakeSureDirectoryPathExists", NULL},
};
// Indexes into g_functions: the order must match the table's rows, or a wrapper would cast the
// wrong address.
enum { kVersionSize, kVersionInfo, kVerQuery, kRefreshPolicy, kMakeSurePath };

bool load(SystemFunction &f) {
  // A found address is kept, so only missing entries are looked up and logged again on later
  // calls.
  if (f.address) return true;
  f.address = SystemDllFunction(f.dll, f.name);
  if (!f.address)
    WriteSetupLog("Load %s!%s from the system folder failed, ErrorCode %lu", f.dll, f.name,
                  static_cast<unsigned long>(GetLastError()));
  return f.address != NULL;
}

template <class F>
F function(int index) {
  SystemFunction &f = g_functions[index];
  if (!load(f)) {
    // Replaces whatever error the failed lookup left, so callers see one code for a missing
    // function.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return NULL;
  }
  return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(f.address));
}

}  // namespace

bool LoadSystemDlls() {
  bool all = true;
  // load comes first, so every entry is still tried and logged after one has failed.
  for (SystemFunction &f : g_functions) all = load(f) && all;
  return all;
}

DWORD SysGetFileVersionInfoSize(LPCSTR file, LPDWORD handle) {
  GetFileVersionInfoSize_fn f = function<GetFileVersionInfoSize_fn>(kVersionSize);
  return f ? f(file, handle) : 0;
}

BOOL SysGetFileVersionInfo(LPCSTR file, DWORD handle, DWORD size, LPVOID data) {
  GetFileVersionInfo_fn f = function<GetFileVersionInfo_fn>(kVersionInfo);
  return f ? f(file, handle, size, data) : FALSE;
}

BOOL SysVerQueryValue(LPCVOID block, LPCSTR subBlock, LPVOID *buffer, PUINT length) {
  VerQueryValue_fn f = function<VerQueryValue_fn>(kVerQuery);
  return f ? f(block, subBlock, buffer, length) : FALSE;
}

BOOL SysRefreshPolicy(BOOL machine) {
  RefreshPolicy_fn f = function<RefreshPolicy_fn>(kRefreshPolicy);
  return f ? f(machine) : FALSE;
}

BOOL SysMakeSureDirectoryPathExists(LPCSTR path) {
  MakeSureDirectoryPathExists_fn f = function<MakeSureDirectoryPathExists_fn>(kMakeSurePath);
  return f ? f(path) : FALSE;
}
