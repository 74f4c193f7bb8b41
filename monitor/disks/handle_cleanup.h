// Windows Server 2003's way of letting go of a disk: end the processes that
// hold files open on its volumes and remove the volumes' mount points.
#pragma once
#include <windows.h>

#include "monitor/disks/disk_map.h"

// How long a disk offline waits for each outside program it starts
// (taskkill, mountvol, diskpart); one that runs longer is left to run and
// counts as failed.
const DWORD kDiskProgramTimeoutMs = 60000;

// Enables SeDebugPrivilege for the monitor: 1, or 0.
int ProcessPrivilege();
// Ends the processes holding file handles on `drive` ("X:"); pass 1 also ends
// "dynamo" at once. The number of processes ended, or -1. Never ends the
// monitor, explorer or the system's critical processes.
int EnumerateFileHandles(USHORT probe, const char *drive, int pass);
// 0, or -1 for drive C: or when the probe handle cannot be opened.
int unplug_listhandle(const char *drive, int pass);
// For each letter of the entry: clears its file handles and removes its mount point.
void unplug_handle(const DISK_MAP_ENTRY &entry, int pass);
