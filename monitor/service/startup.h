// The monitor's start-up: connections, worker threads, start-up flags, and
// the main watch loop; the running flags that later announcements repeat.
#pragma once
#include "xenstore/xenbus.h"

// Where the monitoring begins (-d, -p and the service); never returns: the
// process ends with exit code 1.
void do_monitoring();
// The main loop's watches on the main connection.
void RegisterProcessWatches(xenbus_handle h);
// rebootFlag and installflag = "true" in the install-state key.
void addRebootAndInstallFlag();
// monitor-service-flag, vscsi_feature, vm_state, feature_flag, then the OS
// information and the snapshot pause flag.
void SetRunningFlags(xenbus_handle h);
// Ends the process at once with exit code 1, without the run-time library's
// exit clean-up.
__attribute__((noreturn)) void EndMonitorProcess();
// Starts a worker thread (the C run time's thread start); FALSE on failure.
BOOL StartWorkerThread(unsigned(__stdcall *body)(void *), void *argument);
