// Processes of the machine by name, and ending one.
#pragma once
#include <windows.h>

// The id of the first process named `name` (without regard to case) in the
// order the system lists them; 0 when none.
DWORD getProcessIdByName(const char *name);
// The id of the first process named `name` that is not this process; 0 when none.
DWORD getOtherProcessIdByName(const char *name);
// 1 when this process runs as `name` and no other process of that name runs;
// 0 otherwise, also when the process list cannot be read.
int IsOnlyProcessOfName(const char *name);
// Enables SeDebugPrivilege on the token: 1, or 0 (also when the token lacks it).
int enableDebugPrivilege(HANDLE token);
// Ends the process with exit code 1: 1 when it was terminated, else 0.
int killProcessById(DWORD pid);

// PROCESS_ALL_ACCESS as the build's oldest Windows knows it.
extern const DWORD g_killProcessAccess;
