#include <windows.h>

#include <string.h>

#include "common/protected_path/protected_log.h"
#include "common/protected_path/protected_path.h"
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

// Opens the log `name` of the held folder through the folder's own handle,
// as itself under this one name: its handle and, when `size` is not NULL, its
// size; or INVALID_HANDLE_VALUE with the last error (ERROR_ACCESS_DENIED for a
// folder, a link, or a held folder that became a junction).
HANDLE open_log(const HeldFolder &folder, const char *name, DWORD access, DWORD disposition, ULONGLONG *size) {
  HANDLE h = OpenOwnFileInHeldFolder(folder.handles[folder.count - 1], name, access, kLogShare, disposition, size);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (!IsOpenFolderItself(folder.handles[folder.count - 1])) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

int WriteProtectedLog(const char *folder, const char *name, const char *line, DWORD size_limit) {
  // A log whose full path would not fit MAX_PATH is refused.
  if (!folder || !name || !*name || strpbrk(name, "\\/:") || (!line && !size_limit) ||
      strlen(folder) + 1 + strlen(name) >= MAX_PATH) {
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
    log.reset(open_log(held, name, kLogAccess | DELETE, line ? OPEN_ALWAYS : OPEN_EXISTING, &size));
    if (!log.valid()) {
      DWORD error = GetLastError();
      if (!line) return error == ERROR_FILE_NOT_FOUND;
      // A reader that shares no deletion: the size waits for the next line.
      if (error != ERROR_SHARING_VIOLATION) return 0;
    } else if (size >= size_limit && DeleteWhenClosed(log.get())) {
      log.reset();
    }
    if (!line) return 1;
  }
  if (!log.valid()) log.reset(open_log(held, name, kLogAccess, OPEN_ALWAYS, NULL));
  if (!log.valid()) return 0;
  DWORD length = DWORD(strlen(line)), written = 0;
  WriteFile(log.get(), line, length, &written, NULL);
  return 1;
}
