/*
 * Builds the control/zyr/disk value: the total size and used space in MB of the guest's
 * paravirtual disks, then one item per disk. The registry gives each paravirtual device's id with
 * its parent prefix (GetRegVbdInfo), and GetAllDiskInfo matches the disk instances to those
 * prefixes and measures each disk by its geometry. Each lettered drive's used space is then added
 * to the disk its volume's extents name. g_reportBuild->olderDiskReport selects the older layout:
 * vbd devices only, 26 disk slots, one extent per volume, every disk counted and no item cap.
 */
#include <windows.h>
#include <winioctl.h>

#include <cinttypes>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/install_state/registry_text.h"
#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/disks/disk_usage.h"
#include "monitor/disks/volume_extents.h"
#include "monitor/reports/build_differences.h"
#include "monitor/reports/report_text.h"
#include "monitor/reports/report_writer.h"

namespace {

const char kDiskKey[] = "control/zyr/disk";
const char kVbdKey[] = "SYSTEM\\CurrentControlSet\\Enum\\xen\\vbd\\";
const char kVscsiKey[] = "SYSTEM\\CurrentControlSet\\Enum\\xen\\vscsi\\";
const char kDiskEnumKey[] = "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum\\";
// In the newer layout, at most this many per-disk items follow the total.
const DWORD kMaxItems = 12;
// Disk slots read in the older layout, in place of DISK_TABLE_SIZE.
const DWORD kOlderDiskCount = 26;

// The used space of the drive's volume in MB: total less free, each rounded
// down. FALSE when the file system cannot be asked.
bool volume_used_mb(char letter, ULONG64 *used) {
  char drive[3] = {letter, ':', 0};
  ULARGE_INTEGER available, total;
  if (!GetDiskFreeSpaceExA(drive, &available, &total, NULL)) return false;
  *used = (total.QuadPart >> 20) - (available.QuadPart >> 20);
  return true;
}

// Copies `from` into `to`, cut to size - 1 characters and ended with a zero.
void copy_cut(char *to, size_t size, const char *from) {
  size_t n = strlen(from);
  if (n > size - 1) n = size - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace

int getDynDisk(const char *volume_path, VOLUME_DISK_EXTENTS **out) {
  return QueryVolumeExtents(volume_path, kGetDynDiskMessages,
                            g_reportBuild->olderDiskReport ? kOneExtent : kEveryExtent, out);
}

void GetRegDeviceIds(HKEY key, VBD_INFO *table, DWORD *count) {
  // *count carries on from the vbd key into the vscsi key, so both calls share VBD_TABLE_SIZE
  // slots. Enumeration stops at the first index that RegEnumKeyEx refuses.
  for (DWORD index = 0; *count < VBD_TABLE_SIZE; ++index) {
    char name[256];
    DWORD name_size = sizeof(name);
    memset(name, 0, sizeof(name));
    if (RegEnumKeyExA(key, index, name, &name_size, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    name[sizeof(name) - 1] = 0;
    // The id is the decimal text after the last '&' of the key name, or the whole name if there is
    // none: x&768 gives 768, and text without leading digits gives 0.
    const char *amp = strrchr(name, '&');
    char id_text[20];
    copy_cut(id_text, sizeof(id_text), amp ? amp + 1 : name);
    KeyHolder device;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, device.out()) != ERROR_SUCCESS) continue;
    char prefix[256];
    // A device without ParentIdPrefix is skipped and takes no slot.
    if (ReadRegistryText(device.get(), "ParentIdPrefix", prefix, sizeof(prefix)) != ERROR_SUCCESS) continue;
    VBD_INFO &info = table[*count];
    info.id = static_cast<DWORD>(strtoul(id_text, NULL, 10));
    copy_cut(info.prefix, sizeof(info.prefix), prefix);
    ++*count;
  }
}

int GetRegVbdInfo(VBD_INFO *table, DWORD *count) {
  *count = 0;
  {
    KeyHolder vbd;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVbdKey, 0, KEY_READ, vbd.out()) != ERROR_SUCCESS) {
      GW_LOG("RegOpenKeyEx VBD_REG failed.");
      return -1;
    }
    GetRegDeviceIds(vbd.get(), table, count);
  }
  // The older layout reads vbd devices only. A vscsi key that cannot be opened is no error.
  if (g_reportBuild->olderDiskReport) return 0;
  KeyHolder vscsi;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVscsiKey, 0, KEY_READ, vscsi.out()) == ERROR_SUCCESS)
    GetRegDeviceIds(vscsi.get(), table, count);
  return 0;
}

int GetDriveGeometry(const char *device_path, LONGLONG *length) {
  // Opened without read or write access, only to query the geometry.
  HandleHolder disk(CreateFileA(device_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL));
  if (!disk.valid()) {
    GW_LOG("Get the handle of disk faild, pszDriveName=%s.", device_path);
    return -1;
  }
  BYTE geometry[40];
  memset(geometry, 0, sizeof(geometry));
  DWORD returned = 0;
  // Only the fields before Data, which hold DiskSize, must have come back; just those are copied
  // out of the 40-byte buffer.
  if (!DeviceIoControl(disk.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, NULL, 0, geometry, sizeof(geometry), &returned,
                       NULL) ||
      returned < offsetof(DISK_GEOMETRY_EX, Data)) {
    GW_LOG("Call DeviceIoControl for IOCTL_DISK_GET_DRIVE_GEOMETRY_EX failed.");
    return -1;
  }
  DISK_GEOMETRY_EX g;
  memcpy(&g, geometry, offsetof(DISK_GEOMETRY_EX, Data));
  *length = g.DiskSize.QuadPart;
  return 0;
}

int GetAllDiskInfo(const VBD_INFO *vbds, DWORD vbd_count, DEVICE_INFO *disks, DWORD *count) {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDiskEnumKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) {
    GW_LOG("RegOpenKeyEx DISK_REG failed.");
    return -1;
  }
  // *count comes in as the number of slots and goes out as the count of consecutive values "0",
  // "1" and so on that were found. Value i is taken as PhysicalDrive i.
  DWORD capacity = *count, i = 0;
  for (; i < capacity; ++i) {
    char name[16], instance[256];
    snprintf(name, sizeof(name), "%lu", static_cast<unsigned long>(i));
    if (ReadRegistryText(key.get(), name, instance, sizeof(instance)) != ERROR_SUCCESS) break;
    DEVICE_INFO &disk = disks[i];
    memset(&disk, 0, sizeof(disk));
    disk.number = static_cast<BYTE>(i);
    char path[64];
    snprintf(path, sizeof(path), "\\\\.\\PhysicalDrive%lu", static_cast<unsigned long>(i));
    LONGLONG length = 0;
    // One disk that cannot be measured fails the whole list.
    if (GetDriveGeometry(path, &length) != 0) return -1;
    disk.sizeMB = length >> 20;
    disk.present = TRUE;
    // The disk's instance ends in <parent prefix>&<unit>.
    const char *last = strrchr(instance, '\\');
    char prefix[256];
    // A last component abc&0 leaves prefix abc, which is compared with each device's
    // ParentIdPrefix. If several devices match, the last one's id stays.
    copy_cut(prefix, sizeof(prefix), last ? last + 1 : instance);
    char *amp = strrchr(prefix, '&');
    if (amp) *amp = 0;
    for (DWORD v = 0; v < vbd_count; ++v) {
      if (strcmp(vbds[v].prefix, prefix) != 0) continue;
      disk.vbdId = vbds[v].id;
      disk.matched = TRUE;
    }
  }
  *count = i;
  return 0;
}

int GenDiskUsageString(const char *drives, DWORD drive_count, char *out) {
  VBD_INFO vbds[VBD_TABLE_SIZE];
  DEVICE_INFO disks[DISK_TABLE_SIZE];
  memset(vbds, 0, sizeof(vbds));
  memset(disks, 0, sizeof(disks));
  const bool older = g_reportBuild->olderDiskReport != FALSE;
  DWORD vbd_count = 0, disk_count = older ? kOlderDiskCount : DISK_TABLE_SIZE;
  if (GetRegVbdInfo(vbds, &vbd_count) != 0) return -1;
  if (GetAllDiskInfo(vbds, vbd_count, disks, &disk_count) != 0) return -1;
  bool spanned = false;
  for (DWORD k = 0; k < drive_count; ++k) {
    char letter = drives[k * 4];
    char root[4] = {letter, ':', '\\', 0};
    UINT type = GetDriveTypeA(root);
    if (type == DRIVE_CDROM) continue;
    if (!older && (type == DRIVE_REMOVABLE || type == DRIVE_REMOTE || type == DRIVE_RAMDISK)) continue;
    char volume[8];
    snprintf(volume, sizeof(volume), "\\\\.\\%c:", letter);
    VOLUME_DISK_EXTENTS *extents = NULL;
    // A volume whose extents cannot be read adds nothing.
    if (getDynDisk(volume, &extents) != 0) continue;
    if (older) {
      // Each extent returned (one is asked for) takes the volume's used space.
      ULONG64 used = 0;
      const bool measured = volume_used_mb(letter, &used);
      for (DWORD e = 0; e < extents->NumberOfDiskExtents; ++e) {
        DWORD d = extents->Extents[e].DiskNumber;
        GW_LOG("Disk number: %d", static_cast<int>(d));
        if (measured && d < disk_count && disks[d].present) disks[d].usedMB += used;
      }
      free(extents);
      continue;
    }
    // Only the first extent's disk is charged with the volume. An extent on another disk makes the
    // whole report fail once every drive has been seen.
    DWORD d = extents->Extents[0].DiskNumber;
    if (d >= DISK_TABLE_SIZE) {
      GW_LOG("%s DiskNumber(%x) is error", volume, static_cast<unsigned>(d));
      free(extents);
      continue;
    }
    ULONG64 used = 0;
    if (d < disk_count && disks[d].present && volume_used_mb(letter, &used)) disks[d].usedMB += used;
    for (DWORD e = 1; e < extents->NumberOfDiskExtents; ++e) {
      if (extents->Extents[e].DiskNumber == d) continue;
      LogSpannedVolumeRefusal("GenDiskUsageString");
      spanned = true;
      break;
    }
    free(extents);
  }
  if (spanned) return -1;
  ULONG64 total_size = 0, total_used = 0;
  for (DWORD d = 0; d < disk_count; ++d) {
    // The newer layout totals only disks matched to a paravirtual device; the older one totals
    // every slot read.
    if (!disks[d].matched && !older) continue;
    total_size += static_cast<ULONG64>(disks[d].sizeMB);
    total_used += disks[d].usedMB;
  }
  const size_t limit = ReportValueLimit(kDiskKey, 1024);
  char text[1024];
  // Two matched disks, id 768 with 20480 MB (5000 used) and id 832 with 10240 MB (1000 used), give
  // 0:30720:6000;768:20480:5000;832:10240:1000;.
  snprintf(text, sizeof(text), "0:%" PRIu64 ":%" PRIu64 ";", total_size, total_used);
  DWORD items = 0;
  for (DWORD d = 0; d < disk_count && (older || items < kMaxItems); ++d) {
    if (!disks[d].matched && !older) continue;
    char item[80];
    snprintf(item, sizeof(item), "%lu:%" PRIu64 ":%" PRIu64 ";", static_cast<unsigned long>(disks[d].vbdId),
             static_cast<ULONG64>(disks[d].sizeMB), disks[d].usedMB);
    // Items stop at the first one that AppendReportItem refuses within the key's limit.
    if (!AppendReportItem(text, limit, item)) break;
    ++items;
  }
  // The text is appended after whatever out already holds, within its 1024 bytes.
  size_t used = strlen(out);
  snprintf(out + used, 1024 - used, "%s", text);
  return 0;
}

int GetDiskUsage(char *out) {
  char drives[1024];
  memset(drives, 0, sizeof(drives));
  DWORD length = GetLogicalDriveStringsA(sizeof(drives), drives);
  // A length above the buffer is the size GetLogicalDriveStrings would need, so nothing usable was
  // written.
  if (length == 0 || length > sizeof(drives)) {
    GW_LOG("Call GetLogicalDriveStrings API failed");
    return -1;
  }
  DWORD first = static_cast<DWORD>(strlen(drives)) + 1;
  return GenDiskUsageString(drives, length / first, out);
}

int WriteDiskUsage(xenbus_handle h) {
  // A NULL connection returns -1 and writes nothing.
  if (!h) return -1;
  char text[1024];
  memset(text, 0, sizeof(text));
  if (GetDiskUsage(text) == 0) {
    WriteReportKey(h, kDiskKey, text);
    return 0;
  }
  // Any failure to build the value replaces it with "error".
  WriteReportKey(h, kDiskKey, "error");
  return -1;
}
