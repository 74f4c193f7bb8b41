// Starting outside programs by full path, hidden, with or without waiting.
// A start may carry the files held for it (system_files.h): they are let go
// once the program no longer needs them, whichever way the run ends.
#pragma once
#include <windows.h>

#include "monitor/base/system_files.h"

// Starts `image` (a full path) as "\"image\" arguments" with a hidden window
// and does not wait for it: 1 when it started, else 0. `held` (may be NULL)
// is let go once the program has started, or, when it holds a file that the
// program reads while it runs, once the program has ended.
int StartProgramHidden(const char *image, const char *arguments, SystemFiles *held = NULL);
// The full path of a program in the system folder ("...\System32\name") into
// out (MAX_PATH bytes): 1, or 0.
int SystemProgramPath(const char *name, char *out);

enum RunOutcome {
  kRunEnded = 0,         // the process ended and *exit_code holds its code
  kRunNotStarted = 1,    // *error: why CreateProcess failed
  kRunCodeUnreadable = 2, // *error: why the exit code could not be read
  kRunTimedOut = 3        // still running after the time limit; left to run
};
// Runs a command line (hidden window, handles not inherited, the monitor's
// environment and folder) and waits for it up to `timeout_ms` (INFINITE: no
// limit). The exit code is kept as the process gave it. Logs nothing. `held`
// (may be NULL) is let go once the program has ended, also when it outlives
// the wait.
RunOutcome RunHiddenAndWait(const char *command_line, DWORD timeout_ms, DWORD *exit_code, DWORD *error,
                            SystemFiles *held = NULL);
// The process's exit code, or the system error code when it did not start or
// its exit code was not readable (the caller cannot tell them apart). `held`
// as for RunHiddenAndWait.
DWORD invokeExeFile_wait(const char *command_line, SystemFiles *held = NULL);
// 1 when the process ran to its end and its exit code was read (whatever the
// code), else 0.
int invokeExeFile(const char *command_line);
// Runs the program `image` (a full path, quoted on the command line) with
// `arguments`, hidden, and waits up to `timeout_ms`: 1 when it ended with
// exit code 0, else 0. Each failure is logged once under `function`. `held`
// as for RunHiddenAndWait.
int RunProgramChecked(const char *function, const char *image, const char *arguments, DWORD timeout_ms,
                      SystemFiles *held = NULL);
