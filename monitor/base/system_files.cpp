#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/protected_path/protected_path.h"
#include "monitor/base/system_files.h"

namespace {

// Files a caller may hold in the folder besides the folders on the way.
const int kFilesRoom = 4;

// The read right makes the share mode count: an open that asks for none of
// reading, writing or deleting leaves later opens unchecked.
const DWORD kHeldAccess = GENERIC_READ;

// Opens the file `name` of the held folder through the folder's handle, as
// itself: its handle, or INVALID_HANDLE_VALUE with the last error set
// (ERROR_ACCESS_DENIED for a folder or a link). A file the monitor writes
// (`own`) is also its name's alone: one that shares its data with other
// names gives the name to a fresh file. Its full path, by which the program
// reads it, into full (MAX_PATH bytes).
HANDLE open_in_folder(const SystemFiles *files, const char *name, DWORD access, DWORD share, DWORD disposition,
                      bool own, char *full) {
  if (files->folders == 0 || files->count >= kSystemFilesRoom || !name || !*name || strpbrk(name, "\\/:")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int n = snprintf(full, MAX_PATH, "%s\\%s", files->folder, name);
  if (n <= 0 || n >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE folder = files->handles[files->folders - 1];
  HANDLE h = own ? OpenOwnFileInHeldFolder(folder, name, access, share, disposition, NULL)
                 : OpenInHeldFolder(folder, name, access, share, disposition);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (!IsOpenFileItself(h, 0, NULL)) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Keeps `h` with the held folder, which must still be itself: the program
// finds the file by its path. 1, or 0 with `h` closed.
int keep(SystemFiles *files, HANDLE h, bool read_while_running, const char *full, char *path) {
  if (!IsOpenFolderItself(files->handles[files->folders - 1])) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  files->handles[files->count++] = h;
  if (read_while_running) files->until_end = true;
  if (path) snprintf(path, MAX_PATH, "%s", full);
  return 1;
}

}  // namespace

int HoldSystemFolder(const char *folder, SystemFiles *files, char *failed) {
  files->Release();
  int held = 0;
  if (!HoldProtectedFolder(folder, files->handles, kSystemFilesRoom - kFilesRoom, &held, failed)) return 0;
  files->count = files->folders = held;
  memcpy(files->folder, folder, strlen(folder) + 1);
  return 1;
}

int HoldSystemFile(SystemFiles *files, const char *name, int use, char *path, HANDLE *opened) {
  char full[MAX_PATH];
  HANDLE h = open_in_folder(files, name, kHeldAccess, FILE_SHARE_READ, OPEN_EXISTING, false, full);
  if (h == INVALID_HANDLE_VALUE) return 0;
  if ((use & kOnlyOursMayWrite) && !IsOpenFileProtected(h, kChangingRights)) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (!keep(files, h, (use & kReadWhileRunning) != 0, full, path)) return 0;
  if (opened) *opened = h;
  return 1;
}

int WriteSystemFile(SystemFiles *files, const char *name, const char *text, char *path) {
  char full[MAX_PATH];
  const DWORD length = static_cast<DWORD>(strlen(text));
  // Opened without truncating: what a link leads to is not touched.
  HANDLE h = open_in_folder(files, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, true, full);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD put = 0;
  LARGE_INTEGER start;
  start.QuadPart = 0;
  BOOL written = SetFilePointerEx(h, start, NULL, FILE_BEGIN) && SetEndOfFile(h) &&
                 WriteFile(h, text, length, &put, NULL) && put == length;
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!written) {
    SetLastError(error ? error : ERROR_WRITE_FAULT);
    return 0;
  }
  // Held for reading only, as the program that reads it may share no
  // writing; read back through that handle, after which no one can change it.
  h = open_in_folder(files, name, kHeldAccess, FILE_SHARE_READ, OPEN_EXISTING, true, full);
  if (h == INVALID_HANDLE_VALUE) return 0;
  char back[256];
  DWORD got = 0;
  if (length >= sizeof(back) || !ReadFile(h, back, sizeof(back), &got, NULL) || got != length ||
      memcmp(back, text, length) != 0) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return keep(files, h, true, full, path);
}

int HoldSystemLog(SystemFiles *files, const char *name, char *path) {
  char full[MAX_PATH];
  HANDLE h = open_in_folder(files, name, kHeldAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, true, full);
  return h != INVALID_HANDLE_VALUE && keep(files, h, true, full, path);
}
