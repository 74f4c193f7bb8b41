// The classic disk report: control/zyr/disk from the paravirtual block
// devices that Plug and Play lists, for a host without a disk map.
#pragma once
#include <windows.h>
#include <winioctl.h>

#include "xenstore/xenbus.h"

#define VBD_TABLE_SIZE 128
#define DISK_TABLE_SIZE 128

struct VBD_INFO {
  char prefix[20];  // the device's ParentIdPrefix, at most 19 characters
  DWORD id;         // the number after the last "&" of its instance name
};

struct DEVICE_INFO {
  BYTE number;   // disk number: the value's index under Services\Disk\Enum
  DWORD vbdId;   // 0 when no block device matched
  LONGLONG sizeMB;
  ULONG64 usedMB;
  BOOL matched;
  BOOL present;  // the disk was read
};

// Writes control/zyr/disk ("error" on failure): 0, or -1 for a NULL
// connection or when "error" was written.
int WriteDiskUsage(xenbus_handle h);
// The report text into out (1024 bytes): 0 or -1.
int GetDiskUsage(char *out);
// The report from the drive strings: 0 or -1.
int GenDiskUsageString(const char *drives, DWORD drive_count, char *out);
// The vbd devices, then the vscsi ones: 0, or -1 without the vbd key.
int GetRegVbdInfo(VBD_INFO *table, DWORD *count);
// Adds one VBD_INFO per subkey of `key` with a ParentIdPrefix.
void GetRegDeviceIds(HKEY key, VBD_INFO *table, DWORD *count);
// The disks under Services\Disk\Enum with their sizes and matches: 0 or -1.
// *count: in the capacity, out the number of disks read.
int GetAllDiskInfo(const VBD_INFO *vbds, DWORD vbd_count, DEVICE_INFO *disks, DWORD *count);
// Disk length in bytes of the device path: 0, or -1.
int GetDriveGeometry(const char *device_path, LONGLONG *length);
// The extents of a volume path: 0 with a heap record (free()), or -1.
int getDynDisk(const char *volume_path, VOLUME_DISK_EXTENTS **out);
