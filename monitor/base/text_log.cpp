// The text log pvdriver_monitor.log, shared by every build: its folder lies
// on a fixed path that any user may have made where Windows lives on
// another drive, and SYSTEM writes and deletes it only where no one else
// could have re-pointed the way.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/protected_path/protected_log.h"
#include "common/win_holders.h"
#include "monitor/base/logging.h"

namespace {

// One line at a time, so that a size deletion never takes another thread's
// line with it.
StaticLock g_textLogLock;

void write_text_log(const char *line) {
  char folder[MAX_PATH];
  if (!GetLogFolder(folder)) return;
  CriticalSectionHolder lock(g_textLogLock.get());
  WriteProtectedLog(folder, kLogFileName, line, kLogFileSizeLimit);
}

}  // namespace

int GetLogFolder(char *out) {
  char programs[MAX_PATH] = {0};
  if (!GetProgramPath(programs)) return 0;
  int n = snprintf(out, MAX_PATH, "%s\\Hollinpack", programs);
  // The log's whole path, its name after a backslash, fits in MAX_PATH too.
  return n > 0 && size_t(n) + 1 + strlen(kLogFileName) < MAX_PATH;
}

void AppendLogLine(const char *line) {
  if (line) write_text_log(line);
}

void DeleteLogFileWhenTooLarge() { write_text_log(NULL); }
