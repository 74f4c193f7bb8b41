// Starting the monitor's worker threads and ending the monitor's process.
#pragma once
#include <windows.h>

// Starts a worker thread (the C run time's thread start, default stack, one
// pointer argument); FALSE on failure.
BOOL StartWorkerThread(unsigned(__stdcall *body)(void *), void *argument);
// Ends the process at once with exit code 1, without the run-time library's
// exit clean-up.
__attribute__((noreturn)) void EndMonitorProcess();
