// The Windows 2000 build's loggers: no event log; messages are console lines,
// and the few fixed texts go to pvdriver_monitor.log under the Program Files
// folder that the shell reports.
#include <windows.h>
#include <shlobj.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "monitor/base/logging.h"

HANDLE g_hWriteLogMutex = NULL;
DWORD g_errorLogCount = 0;

namespace {

void print_line(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void print_line(const char *fmt, va_list ap) {
  char message[512];
  vsnprintf(message, sizeof(message), fmt, ap);
  printf("%s\n", message);
}

}  // namespace

void WriteDebugLog(const char *, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_line(fmt, ap);
  va_end(ap);
}

void WriteErrorLog(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_line(fmt, ap);
  va_end(ap);
}

ConsoleNumber ConsoleNumberText(DWORD value) {
  ConsoleNumber n;
  snprintf(n.text, sizeof(n.text), "%d", static_cast<int>(value));
  return n;
}

int GetProgramPath(char *target) {
  if (!target) return 0;
  char folder[MAX_PATH] = {0};
  if (!SHGetSpecialFolderPathA(NULL, folder, CSIDL_PROGRAM_FILES, FALSE)) return 0;
  snprintf(target, MAX_PATH, "%s", folder);
  return 1;
}

void WriteLogFile(const char *text) {
  if (!text) return;
  // The system's local time: the C run time of Windows 2000 has no
  // thread-safe localtime.
  SYSTEMTIME now;
  GetLocalTime(&now);
  char line[kLogLineRoom];
  int stamp = snprintf(line, sizeof(line), "%04u-%02u-%02u %02u:%02u:%02u : ", now.wYear, now.wMonth, now.wDay,
                       now.wHour, now.wMinute, now.wSecond);
  snprintf(line + stamp, sizeof(line) - stamp, "%.*s\r\n", int(sizeof(line) - stamp - 3), text);
  AppendLogLine(line);
}
