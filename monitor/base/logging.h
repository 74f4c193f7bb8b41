// The monitor's loggers: the event log under the source "GuestWatch", a
// thinned error log for failures that can repeat without end, and the text
// log pvdriver_monitor.log for the few fixed texts (above all when the event
// log itself fails).
#pragma once
#include <windows.h>

#include "xenstore/xenbus_hooks.h"  // WriteDebugLog(function, line, format, ...)

// Logs under the name of the calling function.
#define GW_LOG(...) WriteDebugLog(__func__, __LINE__, __VA_ARGS__)

// The error-log mutex "WriteLogMutex", created by do_monitoring; NULL before.
extern HANDLE g_hWriteLogMutex;
// Messages given to WriteErrorLog since the start; never reset.
extern DWORD g_errorLogCount;

// Thinned entry under the name WriteErrorLog: messages 1 to 300 are logged,
// then only every hundredth.
void WriteErrorLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends "<local time> : text\r\n" to the text log; a NULL text writes nothing.
void WriteLogFile(const char *text);
// Copies the Program Files folder of the tools (260 bytes at least) into
// target: 1, or 0 for a NULL target.
int GetProgramPath(char *target);
// The text log's folder, Hollinpack under GetProgramPath's, into out (260
// bytes): 1, or 0 without a Program Files folder or when the log's path
// would not fit in 260 bytes.
int GetLogFolder(char *out);
// Appends one finished line (its CR LF included) to the text log, with its
// size rule first; only where no one but the accounts common/protected_path
// trusts could have changed the way to it.
// The lines of all threads go one at a time.
void AppendLogLine(const char *line);
// The text log's size rule alone: a file of 10241 bytes or more is deleted,
// through its own handle, where AppendLogLine would write.
void DeleteLogFileWhenTooLarge();

const char kLogFileName[] = "pvdriver_monitor.log";
const DWORD kLogFileSizeLimit = 10241;
// A text log line: the time stamp, " : ", the text and CR LF; a longer text
// is cut.
const size_t kLogLineRoom = 1024;

// An error code or a process id as this build prints it on the console:
// unsigned, or signed in the Windows 2000 build (its console lines use "%d",
// so a code with the top bit set comes out negative there).
struct ConsoleNumber {
  char text[16];
};
ConsoleNumber ConsoleNumberText(DWORD value);
