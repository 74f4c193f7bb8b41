/*
 * Sends messages to the event log, with fallbacks to the text log. WriteDebugLog formats each
 * message and reports it as one entry, registering and deregistering the source on every call.
 * WriteErrorLog and xb_log_error both go through vWriteErrorLog, which counts and thins under the
 * log mutex before passing a message on to WriteDebugLog. When the event log fails, WriteLogFile
 * stamps a fixed text and passes it to AppendLogLine.
 */
#include "monitor/base/logging.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

HANDLE g_hWriteLogMutex = NULL;
DWORD g_errorLogCount = 0;

namespace {

const DWORD kDebugEventId = 1001;

// Holds "WriteLogMutex" for a scope; goes on without it before it exists.
class LogMutexHolder {
 public:
  // held_ is set only when the wait succeeded, so the destructor releases only a mutex it owns; an
  // abandoned mutex counts as not held.
  LogMutexHolder() : held_(false) {
    if (g_hWriteLogMutex) held_ = WaitForSingleObject(g_hWriteLogMutex, INFINITE) == WAIT_OBJECT_0;
  }
  ~LogMutexHolder() {
    if (held_) ReleaseMutex(g_hWriteLogMutex);
  }

 private:
  bool held_;
};

void vWriteErrorLog(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void vWriteErrorLog(const char *fmt, va_list ap) {
  LogMutexHolder lock;
  char message[512];
  vsnprintf(message, sizeof(message), fmt, ap);
  // The count changes under the mutex once that mutex exists; before then, two threads may race on
  // it.
  ++g_errorLogCount;
  // For example, message 300 is logged, messages 301 to 399 are dropped, and message 400 is
  // logged.
  if (g_errorLogCount > 300 && g_errorLogCount % 100 != 0) return;
  WriteDebugLog("WriteErrorLog", __LINE__, "%s", message);
}

}  // namespace

void WriteDebugLog(const char *function, int line, const char *fmt, ...) {
  char message[512];
  va_list ap;
  va_start(ap, fmt);
  // A message longer than 511 characters is cut.
  vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);

  HANDLE source = RegisterEventSourceA(NULL, "GuestWatch");
  if (!source) {
    WriteLogFile("Cannot register the event source.");
    return;
  }
  // A negative result (an encoding error) leaves an empty entry rather than undefined bytes.
  char entry[1024];
  // A longer entry is cut.
  if (snprintf(entry, sizeof(entry), "debug|GuestWatch[%d]|%s[%d]|: %s", static_cast<int>(GetCurrentProcessId()),
               function, line, message) < 0)
    entry[0] = '\0';
  LPCSTR strings[1] = {entry};
  if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, kDebugEventId, NULL, 1, 0, strings, NULL))
    WriteLogFile("Cannot report the event.");
  if (!DeregisterEventSource(source)) WriteLogFile("DeregisterEventSource failed");
}

void WriteErrorLog(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vWriteErrorLog(fmt, ap);
  va_end(ap);
}

// It thins exactly as WriteErrorLog does, and its entries also carry that name.
void xb_log_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vWriteErrorLog(fmt, ap);
  va_end(ap);
}

int GetProgramPath(char *target) {
  if (!target) {
    WriteDebugLog("GetProgramPath", __LINE__, "GetProgramPath lpszTarget is null");
    return 0;
  }
  SYSTEM_INFO info;
  // The native call reports the machine itself, so a 32-bit monitor on 64-bit Windows still picks
  // the (x86) folder.
  GetNativeSystemInfo(&info);
  // Fixed text: on 64-bit Windows the tools live under the 32-bit folder.
  const char *folder = (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                        info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64)
                           ? "C:\\Program Files (x86)"
                           : "C:\\Program Files";
  snprintf(target, MAX_PATH, "%s", folder);
  return 1;
}

ConsoleNumber ConsoleNumberText(DWORD value) {
  ConsoleNumber n;
  // The value is always unsigned here; its 10 digits fit the 16 bytes.
  snprintf(n.text, sizeof(n.text), "%lu", static_cast<unsigned long>(value));
  return n;
}

void WriteLogFile(const char *text) {
  if (!text) return;
  time_t now = time(NULL);
  struct tm local;
  // A failed time conversion or an empty stamp drops the line without a trace.
  if (localtime_s(&local, &now) != 0) return;
  char stamp[100];
  if (strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) return;
  char line[kLogLineRoom];
  // Each line ends in exactly one CR and one LF; the size is checked before
  // every append, so that a long run cannot grow the log without end.
  snprintf(line, sizeof(line), "%s : %.*s\r\n", stamp, int(sizeof(line) - strlen(stamp) - 6), text);
  AppendLogLine(line);
}
