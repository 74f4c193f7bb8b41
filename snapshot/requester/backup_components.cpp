// CreateVssBackupComponents, resolved at run time from the system's
// vssapi.dll so that one program starts on every Windows that has VSS.
#include <windows.h>

#include <vsbackup.h>
#include <wchar.h>

#include "snapshot/requester/snapagent.h"

namespace {

// The export the current SDK links to first, then the names older systems
// export (the C++ decorated names of the x64 and x86 builds).
const char *const kFactoryNames[] = {
    "CreateVssBackupComponentsInternal",
    "CreateVssBackupComponents",
    "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z",
    "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z",
};

typedef HRESULT(STDAPICALLTYPE *create_backup_components_fn)(IVssBackupComponents **);

create_backup_components_fn find_factory(HMODULE *vssapi, HRESULT *why) {
  WCHAR path[MAX_PATH];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || _snwprintf(path + n, MAX_PATH - n, L"\\vssapi.dll") < 0) {
    *why = E_FAIL;
    return NULL;
  }
  path[MAX_PATH - 1] = L'\0';
  // Loaded for each pass, never kept in a static: whether the system has it is
  // the system's answer at the time of the pass.
  *vssapi = LoadLibraryW(path);
  if (!*vssapi) {
    *why = HRESULT_FROM_WIN32(GetLastError());
    return NULL;
  }
  for (const char *name : kFactoryNames) {
    FARPROC f = GetProcAddress(*vssapi, name);
    if (f) return reinterpret_cast<create_backup_components_fn>(reinterpret_cast<void (*)(void)>(f));
  }
  *why = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return NULL;
}

}  // namespace

HRESULT create_backup_components(HMODULE *vssapi, IVssBackupComponents **components) {
  *vssapi = NULL;
  *components = NULL;
  HRESULT why = E_FAIL;
  create_backup_components_fn create = find_factory(vssapi, &why);
  if (!create) return why;
  return create(components);
}
