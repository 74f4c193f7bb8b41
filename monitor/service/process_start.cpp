/*
 * Builds a quoted command line and starts a program hidden without waiting for it, and forms the
 * full path of a program in the system folder; both answer 1 or 0.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "monitor/service/process_start.h"

int StartProgramHidden(const char *image, const char *arguments) {
  char command[1024];
  int n = arguments && *arguments ? snprintf(command, sizeof(command), "\"%s\" %s", image, arguments)
                                  : snprintf(command, sizeof(command), "\"%s\"", image);
  // snprintf returns the length it would have needed, so 1024 or more means the line was cut, and
  // nothing starts rather than a truncated command.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(command)) return 0;
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof(process));
  if (!CreateProcessA(image, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return 0;
  // Both handles are closed at once, since the caller never waits on or tracks the started
  // process.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 1;
}

int SystemProgramPath(const char *name, char *out) {
  char folder[MAX_PATH] = {0};
  UINT n = GetSystemDirectoryA(folder, MAX_PATH);
  // A result of MAX_PATH or more is the buffer size the folder needs, not a copied length, so it
  // fails too.
  if (n == 0 || n >= MAX_PATH) return 0;
  int written = snprintf(out, MAX_PATH, "%s\\%s", folder, name);
  return written > 0 && written < MAX_PATH;
}
