/*
 * Starts detached C run-time threads and ends the monitor's process abruptly.
 */
#include <windows.h>

#include <process.h>
#include <stdlib.h>

#include "monitor/base/worker_thread.h"

BOOL StartWorkerThread(unsigned(__stdcall *body)(void *), void *argument) {
  uintptr_t thread = _beginthreadex(NULL, 0, body, argument, 0, NULL);
  if (!thread) return FALSE;
  // Closing the handle at once detaches the thread; it runs on until its body returns.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return TRUE;
}

void EndMonitorProcess() { _Exit(1); }
