// The periodic reporting thread.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// Thread body; the argument is the reporting connection. Never returns.
unsigned __stdcall timing_monitor(void *reporting_connection);
// The one-time start announcement: running flags, the snapshot requester,
// hibernation off.
void SetPvDriverFlag(xenbus_handle h);
// Counts a 5-second report tick (0 to 5, then 0 again): TRUE on the sixth,
// when the 30-second reports are due.
BOOL NextReportTick(LONG *tick);
// The reports of every tick: network, adapters and memory.
void RunReportBlock(xenbus_handle h);
// The reports of every sixth tick, in normal mode only: the disk report the
// disk map chooses (none for NULL, the classic one for "ENOENT"), then CPU.
void RunDiskAndCpuBlock(xenbus_handle h, const char *disk_map);
