// Power requests: the host writes control/shutdown ("poweroff", "halt",
// "reboot" or "hibernate") and the monitor carries it out with forced calls.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// Mode of the last power-off or reboot whose forced call succeeded (1 reboot,
// else power off), and the one-shot retry's flag (1 once the retry began).
extern volatile LONG g_shutdownMode;
extern volatile LONG g_shutdownAgainFlag;

// Thread body; the argument is the connection that watches control/shutdown.
// Ends when the service leaves the running state or a wait fails.
unsigned __stdcall do_watch_shutdown(void *watch_connection);
// Reads control/shutdown on h and carries it out: 0 when the action was
// started, -1 otherwise (nothing done).
int do_shutdown_watch_proc(xenbus_handle h);
// Forced reboot (mode 1) or power-off (any other mode): 0 or -1. A success
// starts the 600 s retry unless the retry has begun already.
int do_shutdown(int mode);
// Hibernation: 0 or -1; never retried.
int do_hibernate();
// Thread body of the retry: after 600 s, the stored mode once more.
unsigned __stdcall ShutdownAgain(void *unused);
// 1 when Windows Update holds updates for the shutdown, else 0.
int WinXPIsPatch();
int Win7IsPatch();
