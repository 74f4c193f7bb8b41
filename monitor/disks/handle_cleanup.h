// Windows Server 2003's way of letting go of a disk: end the processes that
// hold files open on its volumes and remove the volumes' mount points.
#pragma once
#include <windows.h>

#include "monitor/disks/disk_volumes.h"

// How long a disk offline waits for each outside program it starts
// (taskkill, mountvol, diskpart); one that runs longer is left to run and
// counts as failed.
const DWORD kDiskProgramTimeoutMs = 60000;

// Enables SeDebugPrivilege for the monitor: 1, or 0.
int ProcessPrivilege();
// Ends the processes holding file handles on the volume whose device is
// `device` ("\Device\HarddiskVolume1"); pass 1 also ends "dynamo" at once.
// The number of processes ended, or -1. Never ends the monitor, explorer or
// the system's critical processes.
int EnumerateFileHandles(USHORT probe, const char *device, int pass);
// Ends the processes holding files on a volume, named by its drive text
// ("X:") or its name ("\\?\Volume{...}\"), asking again while any are
// found, at most 3 more times: 0 when none is left; -1 (logged) for drive C:
// or a volume mounted there, when the probe handle cannot be opened, when
// the holders cannot be listed or when some remain.
int unplug_listhandle(const char *volume, int pass);
// Lets go of the disk's volumes: the holders of every volume ended, then
// every mount point of each removed, folders included. 1, or 0 (logged) as
// soon as one step fails.
int unplug_handle(const DiskVolume *volumes, int count, int pass);
