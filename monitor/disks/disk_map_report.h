// The disk report from the host's disk map: control/zyr/disk and the
// continuation keys control/zyr/disk-ext-1 to -3. list_disk, list_partition
// and umount_partition also serve the disk-offline requests.
#pragma once
#include <windows.h>
#include <winioctl.h>

#include "xenstore/xenbus.h"

#define DISK_REPORT_SLOTS 4
#define DISK_REPORT_SLOT_SIZE 1024

// The value of control/zyr/disk-mapinfo on h, for list_disk: a heap string
// (free()), "ENOENT", or NULL. Read it before taking diskMapLock, which is
// never held across a store request.
char *read_disk_map(xenbus_handle h);
// Clears diskMapTable and fills it from `map` (read_disk_map's value),
// measuring each listed disk: 0, or -1 (NULL and "ENOENT" are no map; a value
// as long as the longest reply may have been cut and is refused too). Hold
// diskMapLock.
int list_disk(const char *map);
// Adds the fixed drives' letters and used space to diskMapTable: 0, or -1
// when the drive list cannot be read or a volume spans several extents (the
// other drives are still recorded). Hold diskMapLock.
int list_partition();
// Formats diskMapTable into the slots: 0 with *highest, the last slot used;
// -1 only for missing arguments. Hold diskMapLock.
int GenMapDiskString(char slots[DISK_REPORT_SLOTS][DISK_REPORT_SLOT_SIZE], int *highest);
// Writes slots 0 to count-1 and empties the continuation keys after them.
void WriteDiskExtKeys(xenbus_handle h, char slots[DISK_REPORT_SLOTS][DISK_REPORT_SLOT_SIZE], int count);
// The whole report: 0, or -1 for a NULL connection (nothing written) or when
// "error" went into all four keys.
int do_disk_watch_proc_new(xenbus_handle h);
// The extents of "\\.\X:": 0 with a heap record (free()), or -1.
int UnplugDisk_GetDynDisk(const char *volume_path, VOLUME_DISK_EXTENTS **out);
// Dismounts drive `letter`: 0 done, 1 not a letter, 2 volume cannot be opened.
// A volume that cannot be locked is left mounted.
int umount_partition(char letter);

// The steps of a dismount, logged under umount_partition.
enum VolumeLock { kVolumeLocked, kVolumeNotLocked, kVolumeNotOpened };
// Opens the volume at `path` ("\\.\X:", or a volume's name without its final
// backslash) for reading, allows media removal and locks it. *volume is the
// open handle for the caller to close, or INVALID_HANDLE_VALUE when the
// volume could not be opened.
VolumeLock LockVolumeForDismount(const char *path, HANDLE *volume);
// Dismounts a locked volume: up to three tries, stopping at the first success.
void DismountLockedVolume(HANDLE volume);
void UnlockVolume(HANDLE volume);
