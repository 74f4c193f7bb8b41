#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "monitor/base/path_protection.h"
#include "monitor/base/system_files.h"

namespace {

// Files a caller may hold in the folder besides the folders on the way.
const int kFilesRoom = 4;

// The read right makes the share mode count: an open that asks for none of
// reading, writing or deleting leaves later opens unchecked.
const DWORD kHeldAccess = GENERIC_READ;

// The held folder itself: besides changing what it holds, whoever may set
// its attributes could turn it, once empty, into a junction in place.
const ACCESS_MASK kFolderRights = kChangingRights | FILE_WRITE_ATTRIBUTES;

bool is_folder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens the file `name` of the held folder as itself: its handle, or
// INVALID_HANDLE_VALUE with the last error set (ERROR_ACCESS_DENIED for a
// folder, a link, or, when `only_name` is set, a file with other names too).
// Its full path into full (MAX_PATH bytes).
HANDLE open_in_folder(const SystemFiles *files, const char *name, DWORD access, DWORD share, DWORD disposition,
                      bool only_name, char *full) {
  if (files->folders == 0 || files->count >= kSystemFilesRoom || !name || !*name || strpbrk(name, "\\/:")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int n = snprintf(full, MAX_PATH, "%s\\%s", files->folder, name);
  if (n <= 0 || n >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileA(full, access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         NULL);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      (only_name && info.nNumberOfLinks != 1)) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Keeps `h` with the held folder, which must still be itself: a folder that
// became a junction while it was empty led the open elsewhere. 1, or 0 with
// `h` closed.
int keep(SystemFiles *files, HANDLE h, bool read_while_running, const char *full, char *path) {
  if (!is_folder(files->handles[files->folders - 1])) {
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
  failed[0] = '\0';
  size_t length = folder ? strlen(folder) : 0;
  // "X:\" and something below it.
  if (length < 4 || length >= MAX_PATH || folder[1] != ':' || folder[2] != '\\' || folder[length - 1] == '\\') {
    if (folder && length < MAX_PATH) memcpy(failed, folder, length + 1);
    return 0;
  }
  char way[MAX_PATH];
  size_t ends[kSystemFilesRoom];
  // From the volume root (which keeps its backslash: "C:" alone is the
  // current folder there) down to the folder; each folder is opened as
  // itself, so that a junction is seen rather than followed.
  for (size_t end = 3; end <= length; ++end) {
    if (end != 3 && end != length && folder[end] != '\\') continue;
    memcpy(way, folder, end);
    way[end] = '\0';
    HANDLE h = files->count < kSystemFilesRoom - kFilesRoom
                   ? CreateFileA(way, kHeldAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL)
                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
      files->Release();
      memcpy(failed, way, end + 1);
      return 0;
    }
    ends[files->count] = end;
    files->handles[files->count++] = h;
  }
  files->folders = files->count;
  memcpy(files->folder, folder, length + 1);
  // The folder itself first, then the way down to it from the root.
  int bad = -1;
  HANDLE own = files->handles[files->folders - 1];
  if (!is_folder(own) || !IsOpenFileProtected(own, kFolderRights)) bad = files->folders - 1;
  for (int i = 0; bad < 0 && i < files->folders - 1; ++i)
    if (!is_folder(files->handles[i]) || !IsOpenFileProtected(files->handles[i], kRepointingRights)) bad = i;
  if (bad < 0) return 1;
  memcpy(failed, folder, ends[bad]);
  failed[ends[bad]] = '\0';
  files->Release();
  return 0;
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
