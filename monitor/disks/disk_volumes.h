// The machine's volumes by name rather than by drive letter, for the disk
// offline: which disks the system's own volumes lie on, and which volumes lie
// on a disk, with or without a letter, mounted in a folder or spread over
// several disks.
#pragma once
#include <windows.h>
#include <winioctl.h>

// A volume as FindFirstVolume names it, and how the log shows it.
struct DiskVolume {
  char name[MAX_PATH];   // "\\?\Volume{...}\"
  char shown[MAX_PATH];  // its first mount path ("E:\", "C:\data\"), else its name
};

// The device ("\Device\HarddiskVolume1") of the volume named
// "\\?\Volume{...}\" or of the drive "X:" into device (MAX_PATH bytes): 1, or 0.
int VolumeDevice(const char *volume, char *device);
// The paths the volume named "\\?\Volume{...}\" is mounted at ("E:\",
// "C:\data\"), each with its NUL and a NUL after the last, into paths
// (size bytes): 1, or 0.
int VolumeMountPaths(const char *name, char *paths, DWORD size);
// The extents of the volume named "\\?\Volume{...}\": 0 with a heap record
// (free()), or -1 (logged).
int VolumeNameExtents(const char *name, VOLUME_DISK_EXTENTS **out);
// 1 when an extent of the Windows volume, the boot files' volume or a page
// file's volume lies on disk n, or when one of them cannot be told (either
// logged): such a disk is never taken offline. Else 0.
int DiskHoldsSystemVolume(int n);
// The volumes with an extent on disk n, into out (room entries): how many,
// or -1 (logged) when the volumes cannot be listed, more than room lie there,
// or a volume's extents cannot be read: such a volume may lie on the disk. A
// CD-ROM or floppy drive's volume lies on no disk.
int ListDiskVolumes(int n, DiskVolume *out, int room);
