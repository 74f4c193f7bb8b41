// The monitor's start-up: connections, worker threads, start-up flags, and
// the main watch loop.
#pragma once
#include "xenstore/xenbus.h"

// Where the monitoring begins (-d, -p and the service); never returns: the
// process ends with exit code 1.
void do_monitoring();
// The main loop's watches on the main connection.
void RegisterProcessWatches(xenbus_handle h);
// rebootFlag and installflag = "true" in the install-state key.
void addRebootAndInstallFlag();
