// The library's one logger: every message goes to C:\vmlink.log or to the
// event log, as the calling process's environment says at that moment.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include "common/protected_path/protected_path.h"
#include "sharedmem/library/vmlink_internal.h"

namespace {

const wchar_t kEventSource[] = L"VMBRIDGE_LOG";
const wchar_t kLogFileName[] = L"C:\\vmlink.log";
const char kLogFileNameAnsi[] = "C:\\vmlink.log";
const DWORD kEventId = 16030;

// Each is set once, under the open lock, and read by any thread without it;
// both sides go through interlocked operations.
PVOID volatile g_log_file = nullptr;
PVOID volatile g_event_source = nullptr;
volatile LONG g_open_lock = 0;

// Opening the file and registering the source happen once per process
// although any thread may log first.
struct open_guard {
  open_guard() {
    while (InterlockedCompareExchange(&g_open_lock, 1, 0) != 0) Sleep(0);
  }
  ~open_guard() { InterlockedExchange(&g_open_lock, 0); }
};

// An environment variable's whole value, when it is set and fits `buf`.
bool read_env(const wchar_t *name, wchar_t (&buf)[16]) {
  DWORD n = GetEnvironmentVariableW(name, buf, sizeof(buf) / sizeof(buf[0]));
  return n > 0 && n < sizeof(buf) / sizeof(buf[0]);
}

// Whole-value comparison of an environment variable, case-sensitive.
bool env_is(const wchar_t *name, const wchar_t *value) {
  wchar_t buf[16];
  return read_env(name, buf) && wcscmp(buf, value) == 0;
}

// One read of VMLINK_LOG_LEVEL; anything but "warning" and "info" is 1.
int configured_level() {
  wchar_t buf[16];
  if (!read_env(L"VMLINK_LOG_LEVEL", buf)) return 1;
  if (wcscmp(buf, L"warning") == 0) return 2;
  if (wcscmp(buf, L"info") == 0) return 3;
  return 1;
}

// The event type a message of `kind` gets at `level`, or -1 when the event
// log drops it.
int event_type(int kind, int level) {
  if (kind == LOG_KIND_ERROR) return EVENTLOG_ERROR_TYPE;
  if (kind == LOG_KIND_WARNING) return level < 2 ? -1 : EVENTLOG_WARNING_TYPE;
  if (kind == LOG_KIND_INFO) return level < 3 ? -1 : EVENTLOG_INFORMATION_TYPE;
  return level == 1 ? EVENTLOG_ERROR_TYPE : EVENTLOG_SUCCESS;
}

// The slot's value once `open` has given one, whichever thread comes first.
// An open that fails is tried again by the next message.
template <class Open>
PVOID open_once(PVOID volatile *slot, Open open) {
  if (PVOID p = InterlockedCompareExchangePointer(slot, nullptr, nullptr)) return p;
  open_guard g;
  PVOID p = InterlockedCompareExchangePointer(slot, nullptr, nullptr);
  if (!p) {
    p = open();
    InterlockedExchangePointer(slot, p);
  }
  return p;
}

// The log lies in the root of C:, where any user may create files on some
// machines (Windows 2000, or a C: made before Vista on a machine whose
// Windows lies on another drive), and the process may run as SYSTEM. It is
// opened as itself, shared as _fsopen's _SH_DENYNO shares, and kept only
// when it is a file with no other name: no link or other name placed there
// leads the lines into another file.
HANDLE open_own_log() {
  HANDLE h = CreateFileW(kLogFileName, FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE || IsOpenFileItself(h, 1, nullptr)) return h;
  CloseHandle(h);
  return INVALID_HANDLE_VALUE;
}

// A link, junction or second name a user left at the log's name loses that
// name (what it leads to stays as it is) and the log is made afresh: such a
// name stops the file log only while its maker keeps putting it back.
FILE *open_log_file() {
  HANDLE h = open_own_log();
  if (h == INVALID_HANDLE_VALUE && RemoveSharedNameAt(kLogFileNameAnsi)) h = open_own_log();
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // From here the descriptor owns the handle, and the stream the descriptor.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_TEXT);
  if (fd == -1) {
    CloseHandle(h);
    return nullptr;
  }
  FILE *f = _fdopen(fd, "a+");
  if (!f) _close(fd);
  return f;
}

FILE *log_file() {
  return static_cast<FILE *>(open_once(&g_log_file, [] { return static_cast<PVOID>(open_log_file()); }));
}

// Bounded formatting into a 1024-character buffer; a longer text is cut.
void format_into(wchar_t (&buf)[1024], const wchar_t *format, va_list args) {
  buf[0] = 0;
  _vsnwprintf(buf, 1023, format, args);
  buf[1023] = 0;
}

void format_line(wchar_t (&buf)[1024], const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  format_into(buf, format, args);
  va_end(args);
}

}  // namespace

void ReportLogEvent(const wchar_t *line, int kind, int level) {
  HANDLE source = open_once(&g_event_source, [] { return RegisterEventSourceW(nullptr, kEventSource); });
  if (!source) return;
  int type = event_type(kind, level);
  if (type < 0) return;
  LPCWSTR strings[1] = {line};
  ReportEventW(source, WORD(type), 0, kEventId, nullptr, 1, 0, strings, nullptr);
}

void PrintLog(int line, int kind, const wchar_t *format, ...) {
  // A caller that logs a failure reports GetLastError() next.
  DWORD saved_error = GetLastError();
  int level = configured_level();
  bool to_file = env_is(L"VMLINK_LOG_FILE", L"true");
  // Every request that completes at once logs at the information level: a
  // message the event log drops is not formatted at all.
  if (!to_file && event_type(kind, level) < 0) {
    SetLastError(saved_error);
    return;
  }
  wchar_t text[1024];
  va_list args;
  va_start(args, format);
  format_into(text, format, args);
  va_end(args);
  wchar_t out[1024];
  int pid = int(GetCurrentProcessId()), tid = int(GetCurrentThreadId());
  format_line(out, L"PID[%d] TID[%d] Line:%d---->%ls", pid, tid, line, text);
  if (to_file) {
    if (FILE *f = log_file()) {
      // The line is data, never a format.
      fputws(out, f);
      fflush(f);
      SetLastError(saved_error);
      return;
    }
    format_line(out, L"PID[%d] TID[%d] Line:%d---->open log file %ls error", pid, tid, line, kLogFileName);
  }
  ReportLogEvent(out, kind, level);
  SetLastError(saved_error);
}
