#include <windows.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>

#include "common/protected_path/protected_log.h"
#include "common/protected_path/protected_path.h"
#include "common/system_library.h"
#include "common/win_holders.h"

namespace {

// Folders from the volume root down to the log's.
const int kFolderRoom = 32;

// Appending only: every write lands at the end, whatever another writer did.
const DWORD kLogAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Other writers and readers of the log, and its deletion by another of
// ours, go on beside a line; the folders held keep everyone else out.
const DWORD kLogShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct HeldFolder {
  HANDLE handles[kFolderRoom];
  int count;
  HeldFolder() : count(0) {}
  ~HeldFolder() {
    while (count > 0) CloseHandle(handles[--count]);
  }
  HeldFolder(const HeldFolder &) = delete;
  HeldFolder &operator=(const HeldFolder &) = delete;
};

// Opens the log at `path` in the held folder as itself: its handle and, when
// `size` is not NULL, its size; or INVALID_HANDLE_VALUE with the last error
// (ERROR_ACCESS_DENIED for a folder, a link, a file with other names, or a
// held folder that became a junction while empty and led the open elsewhere).
HANDLE open_log(const HeldFolder &folder, const char *path, DWORD access, DWORD disposition, ULONGLONG *size) {
  HANDLE h = CreateFileA(path, access, kLogShare, NULL, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || info.nNumberOfLinks != 1 ||
      !IsOpenFolderItself(folder.handles[folder.count - 1])) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (size) *size = (ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return h;
}

typedef LONG(WINAPI *SetInformationFile_fn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

// Marks the file of `h` (opened with DELETE) to go when it is closed: the
// file checked, whatever its path leads to by then.
bool delete_on_close(HANDLE h) {
  SetInformationFile_fn set_information = NtdllFunction<SetInformationFile_fn>("NtSetInformationFile");
  if (!set_information) return false;
  FILE_DISPOSITION_INFORMATION disposition;
  disposition.DoDeleteFile = TRUE;
  IO_STATUS_BLOCK io;
  memset(&io, 0, sizeof(io));
  return set_information(h, &io, &disposition, sizeof(disposition), FileDispositionInformation) == 0;
}

}  // namespace

int WriteProtectedLog(const char *folder, const char *name, const char *line, DWORD size_limit) {
  char path[MAX_PATH];
  int n = folder && name && *name && !strpbrk(name, "\\/:") && (line || size_limit)
              ? snprintf(path, sizeof(path), "%s\\%s", folder, name)
              : -1;
  if (n <= 0 || n >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HeldFolder held;
  char failed[MAX_PATH];
  if (!HoldProtectedFolder(folder, held.handles, kFolderRoom, &held.count, failed)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  HandleHolder log;
  if (size_limit) {
    ULONGLONG size = 0;
    log.reset(open_log(held, path, kLogAccess | DELETE, line ? OPEN_ALWAYS : OPEN_EXISTING, &size));
    if (!log.valid()) {
      DWORD error = GetLastError();
      if (!line) return error == ERROR_FILE_NOT_FOUND;
      // A reader that shares no deletion: the size waits for the next line.
      if (error != ERROR_SHARING_VIOLATION) return 0;
    } else if (size >= size_limit && delete_on_close(log.get())) {
      log.reset();
    }
    if (!line) return 1;
  }
  if (!log.valid()) log.reset(open_log(held, path, kLogAccess, OPEN_ALWAYS, NULL));
  if (!log.valid()) return 0;
  DWORD length = DWORD(strlen(line)), written = 0;
  WriteFile(log.get(), line, length, &written, NULL);
  return 1;
}
