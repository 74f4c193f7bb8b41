// Starting a process with a hidden window, the one way the deliverables start
// outside programs and scripts. Header only, like the holders, so that each
// deliverable carries its own copy without linking another.
#pragma once
#include <windows.h>

#include <string.h>

// CreateProcess with a hidden window, handles not inherited, the caller's
// environment and folder. `command_line` may be written to by the system, as
// CreateProcess allows. TRUE with *process filled (the caller closes both
// handles), or FALSE with the last error set and *process zeroed.
inline BOOL StartHiddenProcessA(const char *image, char *command_line, PROCESS_INFORMATION *process) {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  memset(process, 0, sizeof(*process));
  return CreateProcessA(image, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, process);
}

inline BOOL StartHiddenProcessW(const WCHAR *image, WCHAR *command_line, PROCESS_INFORMATION *process) {
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  memset(process, 0, sizeof(*process));
  return CreateProcessW(image, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, process);
}
