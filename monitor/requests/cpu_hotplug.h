// CPU hot-plug: the monitor tells the host whether the edition takes
// processors at run time, and acknowledges a hot-plug once Windows runs as
// many processors as the host marks online.
#pragma once
#include "xenstore/xenbus.h"

// Highest number of processors either side is counted over: the CPU report's
// range (processor groups 0 to 9 of 64).
const int kHotplugProcessorCap = 640;

// 0 when the edition supports CPU hot-plug, -1 when it does not or the
// edition cannot be read.
int IsSupportCpuHotplug();
// Writes control/zyr/cpuhotplug_feature ("1" or "0"); IsSupportCpuHotplug's result.
int WriteCpuHotplugFeature(xenbus_handle h);
// Waits (up to 300 s) until Windows runs the processors the host marks
// online, then writes the two acknowledgement keys.
void HandleCpuHotplug(xenbus_handle h);
// Thread body; the argument is the connection that watches
// control/zyr/cpu_hotplug. Ends the process with exit code 1 when it ends.
unsigned __stdcall do_watch_cpuhotplug(void *watch_connection);
