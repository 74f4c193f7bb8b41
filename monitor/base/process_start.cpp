/*
 * Starts outside programs with hidden windows and lets go of the files held for each one at the
 * right moment. StartProgramHidden and RunHiddenAndWait both end in release_after, which closes
 * the process handle and releases the holder at once. When a held file is read while the program
 * runs and the program has not ended, it instead hands holder and handle to release_when_ended,
 * whose worker thread waits for the end. invokeExeFile_wait, invokeExeFile and RunProgramChecked
 * wrap RunHiddenAndWait with logging and differ in what they return.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "common/hidden_process.h"
#include "monitor/base/logging.h"
#include "monitor/base/process_start.h"
#include "monitor/base/worker_thread.h"

namespace {

// Lives on the heap so that the worker thread owns the files and the process handle after the
// caller has returned.
struct PendingRelease {
  SystemFiles files;
  HANDLE process;
};

unsigned __stdcall release_at_end(void *argument) {
  PendingRelease *pending = static_cast<PendingRelease *>(argument);
  HANDLE process = pending->process;
  // The files go only after the process has ended; deleting pending runs the SystemFiles
  // destructor, which closes every held handle.
  WaitForSingleObject(process, INFINITE);
  delete pending;
  CloseHandle(process);
  return 0;
}

// Takes over what `held` holds and lets go of it once `process` has ended, on
// a thread of its own; without one the caller waits: nothing goes early.
void release_when_ended(SystemFiles *held, HANDLE process) {
  PendingRelease *pending = new (std::nothrow) PendingRelease;
  // Without memory the wait happens on the caller's thread instead, so the files are never let go
  // early.
  if (!pending) {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    held->Release();
    return;
  }
  // TakeOver empties the caller's holder, so its destructor later closes nothing twice.
  pending->files.TakeOver(held);
  pending->process = process;
  // If no thread starts, the same body runs here and the caller blocks until the program ends.
  if (!StartWorkerThread(release_at_end, pending)) release_at_end(pending);
}

// Lets go of `held` now that `process` runs or has ended; a file the program
// reads while it runs stays held until it ends. Closes `process`.
void release_after(SystemFiles *held, HANDLE process, bool ended) {
  // A held script with a program still running defers the release; with no holder, no script, or
  // an ended program, handle and files go now.
  if (held && held->until_end && !ended) {
    release_when_ended(held, process);
    return;
  }
  CloseHandle(process);
  if (held) held->Release();
}

}  // namespace

int StartProgramHidden(const char *image, const char *arguments, SystemFiles *held) {
  char command[1024];
  // Example: image C:\a.exe with arguments /q gives "C:\a.exe" /q; empty or NULL arguments give
  // the quoted image alone.
  int n = arguments && *arguments ? snprintf(command, sizeof(command), "\"%s\" %s", image, arguments)
                                  : snprintf(command, sizeof(command), "\"%s\"", image);
  // A command that does not fit in 1024 bytes is refused rather than cut; held then stays with the
  // caller's holder.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(command)) return 0;
  PROCESS_INFORMATION process;
  if (!StartHiddenProcessA(image, command, &process)) return 0;
  // The thread handle is not needed; only the process handle goes on to release_after.
  CloseHandle(process.hThread);
  // The system has mapped a program's image by now; a script is read later.
  release_after(held, process.hProcess, false);
  return 1;
}

int SystemProgramPath(const char *name, char *out) {
  char folder[MAX_PATH] = {0};
  UINT n = GetSystemDirectoryA(folder, MAX_PATH);
  // GetSystemDirectoryA returns 0 on failure and a length of MAX_PATH or more when the folder did
  // not fit, so both are refused.
  if (n == 0 || n >= MAX_PATH) return 0;
  int written = snprintf(out, MAX_PATH, "%s\\%s", folder, name);
  // Example: C:\Windows\System32 and cmd.exe give C:\Windows\System32\cmd.exe; a result that would
  // reach MAX_PATH bytes gives 0.
  return written > 0 && written < MAX_PATH;
}

RunOutcome RunHiddenAndWait(const char *command_line, DWORD timeout_ms, DWORD *exit_code, DWORD *error,
                            SystemFiles *held) {
  *exit_code = 0;
  *error = ERROR_SUCCESS;
  // CreateProcess may write into the command line: a private copy.
  size_t length = strlen(command_line);
  // length + 1 keeps the terminating null in the copy.
  char *line = static_cast<char *>(malloc(length + 1));
  if (!line) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return kRunNotStarted;
  }
  memcpy(line, command_line, length + 1);
  PROCESS_INFORMATION process;
  BOOL started = StartHiddenProcessA(NULL, line, &process);
  if (!started) *error = GetLastError();
  // The copy is freed as soon as the start call has returned, before the wait.
  free(line);
  if (!started) return kRunNotStarted;
  RunOutcome outcome = kRunEnded;
  // A process still running at the limit is left to run; its handle goes to release_after as not
  // ended, so a held script stays held until it does end.
  if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_TIMEOUT) {
    *error = WAIT_TIMEOUT;
    outcome = kRunTimedOut;
  } else if (!GetExitCodeProcess(process.hProcess, exit_code)) {
    *error = GetLastError();
    outcome = kRunCodeUnreadable;
  }
  CloseHandle(process.hThread);
  // ended is true for kRunCodeUnreadable too, since the wait returned before the limit.
  release_after(held, process.hProcess, outcome != kRunTimedOut);
  return outcome;
}

DWORD invokeExeFile_wait(const char *command_line, SystemFiles *held) {
  DWORD code = 0, error = 0;
  // The wait is INFINITE here; a timed-out outcome would share the exit-code failure branch and
  // return its error code.
  switch (RunHiddenAndWait(command_line, INFINITE, &code, &error, held)) {
    case kRunNotStarted:
      WriteDebugLog("invokeExeFile_wait", __LINE__, "CreateProcess failed(error 0x%x).", static_cast<unsigned>(error));
      return error;
    case kRunCodeUnreadable:
    case kRunTimedOut:
      WriteDebugLog("invokeExeFile_wait", __LINE__, "GetExitCodeProcess failed: %ld.", static_cast<long>(error));
      return error;
    case kRunEnded: break;
  }
  WriteDebugLog("invokeExeFile_wait", __LINE__, "Do command Exit code = %ld.", static_cast<long>(static_cast<LONG>(code)));
  return code;
}

namespace {

int invoke_logged(const char *command_line, DWORD *code) {
  if (!command_line) {
    WriteDebugLog("invokeExeFile", __LINE__, "Command line is NULL.");
    return 0;
  }
  DWORD error = 0;
  // No holder is passed, so nothing is released for this run.
  switch (RunHiddenAndWait(command_line, INFINITE, code, &error)) {
    case kRunNotStarted:
      WriteDebugLog("invokeExeFile", __LINE__, "InvokeExeFile %s failed, errno=%d.", command_line, static_cast<int>(error));
      return 0;
    case kRunCodeUnreadable:
    case kRunTimedOut:
      WriteDebugLog("invokeExeFile", __LINE__, "GetExitCodeProcess failed, errno=%d.", static_cast<int>(error));
      return 0;
    case kRunEnded: break;
  }
  WriteDebugLog("invokeExeFile", __LINE__, "%s Exit code = %ld", command_line, static_cast<long>(static_cast<LONG>(*code)));
  return 1;
}

}  // namespace

int invokeExeFile(const char *command_line) {
  DWORD code = 0;
  return invoke_logged(command_line, &code);
}

int RunProgramChecked(const char *function, const char *image, const char *arguments, DWORD timeout_ms,
                      SystemFiles *held) {
  // Room for two full paths plus quotes and a space; arguments always follow that space, even when
  // empty.
  char line[2 * MAX_PATH + 64];
  int n = snprintf(line, sizeof(line), "\"%s\" %s", image, arguments);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) {
    WriteDebugLog(function, __LINE__, "Command line for %s is too long.", image);
    return 0;
  }
  DWORD code = 0, error = 0;
  switch (RunHiddenAndWait(line, timeout_ms, &code, &error, held)) {
    case kRunNotStarted:
      WriteDebugLog(function, __LINE__, "InvokeExeFile %s failed, errno=%d.", line, static_cast<int>(error));
      return 0;
    case kRunCodeUnreadable:
      WriteDebugLog(function, __LINE__, "GetExitCodeProcess failed, errno=%d.", static_cast<int>(error));
      return 0;
    case kRunTimedOut:
      WriteDebugLog(function, __LINE__, "%s did not end within %lu ms.", line, static_cast<unsigned long>(timeout_ms));
      return 0;
    case kRunEnded: break;
  }
  WriteDebugLog(function, __LINE__, "%s Exit code = %ld", line, static_cast<long>(static_cast<LONG>(code)));
  // Only exit code 0 counts as success; any code, zero or not, has already been logged just above.
  return code == 0;
}
