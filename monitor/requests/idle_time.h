// The user's idle time, counted from the tray program's "active" in the idle
// section and reported to the host in control/zyr/hibernate/idletime.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// Idle seconds in 5-second steps; 0 at the last tick that saw activity.
extern volatile LONG g_idleTime;
// WriteIdleTime's own acknowledged-write switch, and its flag that the host
// was probed once (after the first plain write); never cleared.
extern volatile LONG g_idleAckWrite;
extern volatile LONG g_idleAckProbed;

// Thread body without argument; runs until the process ends.
unsigned __stdcall get_idle_time_thread(void *unused);
// One 5-second tick on the idle section under its mutex; the report is
// written after the mutex is released. FALSE when the mutex could not be had
// (the tick is skipped).
BOOL IdleTick(HANDLE mutex, volatile char *view, xenbus_handle h);
// Writes control/zyr/hibernate/idletime ("%lu" of g_idleTime): plainly until
// its own probe found that the host takes acknowledged writes.
void WriteIdleTime(xenbus_handle h);
// control/zyr/windows_flag = "1", plain write.
void SetWindowsSystemFlag(xenbus_handle h);
