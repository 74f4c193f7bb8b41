#include <windows.h>
#include <winioctl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/disks/disk_volumes.h"
#include "monitor/disks/volume_extents.h"

namespace {

const char kMemoryManagement[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

const ExtentsMessages kVolumeNameMessages = {
    "VolumeNameExtents",
    "Invalid parameter.",
    "The volume cannot be opened.",
    "First malloc failed.",
    "Second malloc failed.",
    "%s: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed.",
    "%s: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed again.",
    TRUE,
};

class VolumeFind {
 public:
  explicit VolumeFind(char *first) : h_(FindFirstVolumeA(first, MAX_PATH)) {}
  ~VolumeFind() {
    if (valid()) FindVolumeClose(h_);
  }
  VolumeFind(const VolumeFind &) = delete;
  VolumeFind &operator=(const VolumeFind &) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool next(char *name) { return FindNextVolumeA(h_, name, MAX_PATH) != FALSE; }

 private:
  HANDLE h_;
};

// The name of the volume that `path` lies on, into name (MAX_PATH): 1, or 0.
int path_volume(const char *path, char *name) {
  char mount[MAX_PATH] = {0};
  return GetVolumePathNameA(path, mount, MAX_PATH) && GetVolumeNameForVolumeMountPointA(mount, name, MAX_PATH);
}

// 1 for a CD-ROM's or a floppy drive's volume, which lies on no disk and
// has no extents to ask for.
int drive_without_disk(const char *name) {
  char device[MAX_PATH];
  if (!VolumeDevice(name, device)) return 0;
  static const char kCdRom[] = "\\Device\\CdRom", kFloppy[] = "\\Device\\Floppy";
  return _strnicmp(device, kCdRom, sizeof(kCdRom) - 1) == 0 || _strnicmp(device, kFloppy, sizeof(kFloppy) - 1) == 0;
}

// 1 when an extent of the volume `name` lies on disk n; -1 when its extents
// cannot be read; else 0. A CD-ROM or floppy drive is on no disk.
int volume_on_disk(const char *name, int n) {
  if (drive_without_disk(name)) return 0;
  VOLUME_DISK_EXTENTS *extents = NULL;
  if (VolumeNameExtents(name, &extents) != 0) return -1;
  int on = 0;
  for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i)
    if (extents->Extents[i].DiskNumber == static_cast<DWORD>(n)) on = 1;
  free(extents);
  return on;
}

// 1 (logged) when the system volume `role`, found from `source`, lies on
// disk n or cannot be told; else 0.
int refused_for(int n, const char *role, const char *source, const char *name) {
  int on = volume_on_disk(name, n);
  if (on < 0) {
    WriteDebugLog("DiskHoldsSystemVolume", __LINE__, "The disks of %s (%s) cannot be told; disk %d is not taken offline.",
                  role, source, n);
    return 1;
  }
  if (on)
    WriteDebugLog("DiskHoldsSystemVolume", __LINE__,
                  "Disk %d holds part of %s (%s), which the system needs; it is not taken offline.", n, role, source);
  return on;
}

// The boot files' volume: the one whose device HKLM\SYSTEM\Setup
// "SystemPartition" names. 1 with its name and device, 0 when the value is
// absent, -1 when no volume has that device.
int boot_volume(char *name, char *device) {
  memset(device, 0, MAX_PATH);
  {
    KeyHolder key;
    DWORD size = MAX_PATH - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup", 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS ||
        RegQueryValueExA(key.get(), "SystemPartition", NULL, NULL, reinterpret_cast<BYTE *>(device), &size) !=
            ERROR_SUCCESS ||
        !device[0])
      return 0;
  }
  VolumeFind find(name);
  for (bool more = find.valid(); more; more = find.next(name)) {
    char target[MAX_PATH];
    if (VolumeDevice(name, target) && _stricmp(target, device) == 0) return 1;
  }
  return -1;
}

// Calls `check` with the path of each page file that the registry lists
// (PagingFiles: "C:\pagefile.sys 0 0"; ExistingPageFiles: "\??\C:\pagefile.sys")
// until it answers 1: 1 then, else 0.
template <class Check>
int any_page_file(Check check) {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMemoryManagement, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return 0;
  static const char *const kValues[] = {"PagingFiles", "ExistingPageFiles"};
  for (const char *value : kValues) {
    // Two NULs at the end whatever the value holds.
    char files[2048] = {0};
    DWORD size = sizeof(files) - 2;
    if (RegQueryValueExA(key.get(), value, NULL, NULL, reinterpret_cast<BYTE *>(files), &size) != ERROR_SUCCESS)
      continue;
    for (const char *p = files; *p; p += strlen(p) + 1) {
      const char *start = strncmp(p, "\\??\\", 4) == 0 ? p + 4 : p;
      char path[MAX_PATH];
      const char *space = strchr(start, ' ');
      size_t length = space ? static_cast<size_t>(space - start) : strlen(start);
      if (length >= sizeof(path)) continue;
      memcpy(path, start, length);
      path[length] = '\0';
      if (check(path)) return 1;
    }
  }
  return 0;
}

}  // namespace

int VolumeDevice(const char *volume, char *device) {
  // QueryDosDevice takes a volume's name without "\\?\" and its final backslash.
  char id[MAX_PATH];
  size_t length = volume ? strlen(volume) : 0;
  if (length > 4 && strncmp(volume, "\\\\?\\", 4) == 0 && volume[length - 1] == '\\' && length - 5 < sizeof(id)) {
    memcpy(id, volume + 4, length - 5);
    id[length - 5] = '\0';
  } else if (length == 2 && volume[1] == ':') {
    memcpy(id, volume, 3);
  } else {
    return 0;
  }
  memset(device, 0, MAX_PATH);
  return QueryDosDeviceA(id, device, MAX_PATH) != 0;
}

int VolumeMountPaths(const char *name, char *paths, DWORD size) {
  if (size < 2) return 0;
  memset(paths, 0, size);
  DWORD needed = 0;
  // Two NULs at the end whatever the answer holds.
  return GetVolumePathNamesForVolumeNameA(name, paths, size - 2, &needed) != 0;
}

int VolumeNameExtents(const char *name, VOLUME_DISK_EXTENTS **out) {
  *out = NULL;
  // Without its final backslash the name opens the volume, not its root folder.
  char path[MAX_PATH];
  size_t length = name ? strlen(name) : 0;
  if (length < 2 || length >= sizeof(path)) return QueryVolumeExtents(NULL, kVolumeNameMessages, kEveryExtent, out);
  memcpy(path, name, length + 1);
  if (path[length - 1] == '\\') path[length - 1] = '\0';
  return QueryVolumeExtents(path, kVolumeNameMessages, kEveryExtent, out);
}

int DiskHoldsSystemVolume(int n) {
  char name[MAX_PATH] = {0};
  char windows[MAX_PATH] = {0};
  UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || !path_volume(windows, name)) {
    GW_LOG("The volume of the Windows folder cannot be found; disk %d is not taken offline.", n);
    return 1;
  }
  if (refused_for(n, "the Windows volume", windows, name)) return 1;

  char device[MAX_PATH];
  int boot = boot_volume(name, device);
  if (boot < 0) {
    GW_LOG("No volume is the boot files' device %s; disk %d is not taken offline.", device, n);
    return 1;
  }
  if (boot > 0 && refused_for(n, "the boot files' volume", device, name)) return 1;

  // A page file on no volume (a drive that is gone, "?:" for any) is on no disk.
  return any_page_file([&](const char *path) {
    char volume[MAX_PATH] = {0};
    return path_volume(path, volume) && refused_for(n, "a page file's volume", path, volume);
  });
}

int ListDiskVolumes(int n, DiskVolume *out, int room) {
  char name[MAX_PATH] = {0};
  VolumeFind find(name);
  if (!find.valid()) {
    GW_LOG("The volumes cannot be listed (error %lu).", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  int count = 0;
  for (bool more = true; more; more = find.next(name)) {
    int on = volume_on_disk(name, n);
    if (on < 0) {
      // Possibly on the disk, and then mounted there when it goes.
      char paths[MAX_PATH] = {0};
      DWORD needed = 0;
      const char *shown =
          GetVolumePathNamesForVolumeNameA(name, paths, MAX_PATH - 1, &needed) && paths[0] ? paths : name;
      GW_LOG("The disks of the volume %s cannot be told; disk %d is not taken offline.", shown, n);
      return -1;
    }
    if (!on) continue;
    if (count == room) {
      GW_LOG("More than %d volumes lie on disk %d.", room, n);
      return -1;
    }
    DiskVolume &v = out[count++];
    snprintf(v.name, sizeof(v.name), "%s", name);
    char paths[MAX_PATH] = {0};
    DWORD needed = 0;
    if (GetVolumePathNamesForVolumeNameA(name, paths, MAX_PATH - 1, &needed) && paths[0])
      snprintf(v.shown, sizeof(v.shown), "%s", paths);
    else
      snprintf(v.shown, sizeof(v.shown), "%s", name);
  }
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    GW_LOG("The volumes cannot be listed (error %lu).", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  return count;
}
