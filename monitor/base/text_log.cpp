// The text log pvdriver_monitor.log, shared by every build: its folder lies
// on a fixed path that any user may have made where Windows lives on
// another drive, and SYSTEM writes and deletes it only where no one else
// could have re-pointed the way.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/protected_path/protected_log.h"
#include "monitor/base/logging.h"

namespace {

// One line at a time, so that a size deletion never takes another thread's
// line with it.
struct TextLogLock {
  CRITICAL_SECTION cs;
  TextLogLock() { InitializeCriticalSection(&cs); }
};
TextLogLock g_textLogLock;

class TextLogLockHolder {
 public:
  TextLogLockHolder() { EnterCriticalSection(&g_textLogLock.cs); }
  ~TextLogLockHolder() { LeaveCriticalSection(&g_textLogLock.cs); }
  TextLogLockHolder(const TextLogLockHolder &) = delete;
  TextLogLockHolder &operator=(const TextLogLockHolder &) = delete;
};

void write_text_log(const char *line) {
  char folder[MAX_PATH];
  if (!GetLogFolder(folder)) return;
  TextLogLockHolder lock;
  WriteProtectedLog(folder, kLogFileName, line, kLogFileSizeLimit);
}

}  // namespace

int GetLogFolder(char *out) {
  char programs[MAX_PATH] = {0};
  if (!GetProgramPath(programs)) return 0;
  // The log's path, "%s%s%s" of the folder, "\\Hollinpack\\" and its name,
  // must fit in 260 bytes.
  char path[MAX_PATH];
  int n = snprintf(path, sizeof(path), "%s%s%s", programs, "\\Hollinpack\\", kLogFileName);
  if (n <= 0 || n >= MAX_PATH) return 0;
  const size_t folder = size_t(n) - strlen(kLogFileName) - 1;
  memcpy(out, path, folder);
  out[folder] = '\0';
  return 1;
}

void AppendLogLine(const char *line) {
  if (line) write_text_log(line);
}

void DeleteLogFileWhenTooLarge() { write_text_log(NULL); }
