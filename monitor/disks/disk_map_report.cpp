/*
 * Builds the disk report that the host reads from XenStore. It reads the host's disk map, fills
 * diskMapTable with each mapped disk's size, then adds the drive letter and used space of each
 * fixed volume to the disk it lies on, and writes per-disk text into report slots.
 * do_disk_watch_proc_new runs these steps in order under diskMapLock and writes the keys only
 * after leaving the lock; when any step failed, it writes "error" to them instead. The volume
 * lock, dismount and unlock helpers serve umount_partition, which takes a drive offline by its
 * letter.
 */
#include <windows.h>
#include <winioctl.h>

#include <cinttypes>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/xs_string.h"
#include "monitor/disks/disk_map.h"
#include "monitor/disks/disk_map_report.h"
#include "monitor/disks/volume_extents.h"
#include "monitor/reports/report_text.h"
#include "monitor/reports/report_writer.h"

namespace {

const char kDiskKey[] = "control/zyr/disk";
const char kDiskExtKey[] = "control/zyr/disk-ext";
// Items per slot, and the last item index reported (61 disks in all).
const unsigned kItemsPerSlot = 30, kLastItem = 60;

// Removable, network, optical and RAM drives are left out of the report.
bool skipped_drive_type(UINT type) {
  return type == DRIVE_REMOVABLE || type == DRIVE_REMOTE || type == DRIVE_CDROM || type == DRIVE_RAMDISK;
}

// DiskSize >> 20 of \\.\PhysicalDrive<index>: 0, or -1 (logged).
int UnplugDisk_GetDriveGeometry(DWORD index, ULONG64 *size_mb) {
  char path[64];
  snprintf(path, sizeof(path), "\\\\.\\PhysicalDrive%lu", static_cast<unsigned long>(index));
  // Desired access 0 opens the disk for queries only, without read or write rights.
  HandleHolder disk(CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL));
  bool ok = disk.valid();
  if (!ok) {
    GW_LOG("Get the handle of disk(%s) faild(0x%x).", path, static_cast<unsigned>(GetLastError()));
  } else {
    BYTE geometry[40];
    memset(geometry, 0, sizeof(geometry));
    DWORD returned = 0;
    // The reply must reach at least up to Data, so that DiskSize was filled; only that prefix is
    // copied into g.
    ok = DeviceIoControl(disk.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, NULL, 0, geometry, sizeof(geometry),
                         &returned, NULL) != FALSE &&
         returned >= offsetof(DISK_GEOMETRY_EX, Data);
    if (!ok) {
      GW_LOG("Call DeviceIoControl for IOCTL_DISK_GET_DRIVE_GEOMETRY_EX faild.");
    } else {
      DISK_GEOMETRY_EX g;
      memcpy(&g, geometry, offsetof(DISK_GEOMETRY_EX, Data));
      *size_mb = static_cast<ULONG64>(g.DiskSize.QuadPart) >> 20;
    }
  }
  if (!ok) GW_LOG("Failed to UnplugDisk_GetDriveGeometry(%s)!", path);
  return ok ? 0 : -1;
}

void add_used_space(char letter, DISK_MAP_ENTRY *entry) {
  char root[4] = {letter, ':', 0, 0};
  ULARGE_INTEGER available, total;
  // A volume whose space cannot be read adds nothing.
  if (!GetDiskFreeSpaceExA(root, &available, &total, NULL)) return;
  // Each figure is rounded down on its own: total 1.5 MB and available 0.5 MB give 1 - 0 = 1.
  entry->usedMB += (total.QuadPart >> 20) - (available.QuadPart >> 20);
}

}  // namespace

int UnplugDisk_GetDynDisk(const char *volume_path, VOLUME_DISK_EXTENTS **out) {
  // Every extent is fetched; the caller frees the result with free().
  return QueryVolumeExtents(volume_path, kUnplugDiskMessages, kEveryExtent, out);
}

char *read_disk_map(xenbus_handle h) { return xb_read(h, "control/zyr/disk-mapinfo"); }

int list_disk(const char *map) {
  // The table and count are cleared first, so a map refused before the loop leaves an empty table;
  // a geometry failure returns with the entries filled so far.
  diskMapCount = 0;
  memset(diskMapTable, 0, sizeof(diskMapTable));
  if (!map || strcmp(map, "ENOENT") == 0) {
    GW_LOG("Failed to read DISK_MAP_INFO!");
    return -1;
  }
  // A reply's payload ends at XS_MAX_PAYLOAD bytes: a value that long may be
  // the head of a longer one, whose last entry would name the wrong disk.
  size_t length = strlen(map);
  if (length >= XS_MAX_PAYLOAD) {
    GW_LOG("The disk map is too long (%u characters); it is refused.", static_cast<unsigned>(length));
    return -1;
  }
  DiskMapParse parsed;
  if (ParseDiskMap(map, &parsed) != 0) return -1;
  diskMapCount = static_cast<BYTE>(parsed.announced);
  for (DWORD i = 0; i < parsed.count; ++i) {
    // A disk index listed twice takes the later entry's id and size.
    DISK_MAP_ENTRY &entry = diskMapTable[parsed.items[i].diskIndex];
    entry.vbdId = parsed.items[i].vbdId;
    if (UnplugDisk_GetDriveGeometry(parsed.items[i].diskIndex, &entry.sizeMB) != 0) return -1;
    // usedMB starts at 0 here; list_partition adds to it afterwards.
    entry.usedMB = 0;
  }
  return 0;
}

int list_partition() {
  char drives[1024];
  memset(drives, 0, sizeof(drives));
  // GetLogicalDriveStringsA returns the length without the final null, or the size needed when the
  // buffer is too small, which is refused.
  DWORD length = GetLogicalDriveStringsA(sizeof(drives), drives);
  if (length == 0 || length > sizeof(drives)) {
    GW_LOG("Failed to GetLogicalDriveStrings.");
    return -1;
  }
  int result = 0;
  for (const char *drive = drives; drive < drives + length && *drive; drive += strlen(drive) + 1) {
    if (skipped_drive_type(GetDriveTypeA(drive))) continue;
    char volume[8];
    snprintf(volume, sizeof(volume), "\\\\.\\%c:", drive[0]);
    VOLUME_DISK_EXTENTS *extents = NULL;
    if (UnplugDisk_GetDynDisk(volume, &extents) != 0) {
      GW_LOG("%s Get UnplugDisk_GetDynDisk faild!", volume);
      continue;
    }
    // Only the first extent's disk is used, because a volume spanning more disks is refused below.
    DWORD disk = extents->Extents[0].DiskNumber;
    DWORD count = extents->NumberOfDiskExtents;
    free(extents);
    if (count > 1) {
      // Refused, but the walk goes on: a disk offline needs every letter.
      LogSpannedVolumeRefusal("list_partition");
      result = -1;
      continue;
    }
    // A disk number outside the table is skipped without failing the walk.
    if (disk >= DISK_MAP_TABLE_SIZE) {
      GW_LOG("%s DiskNumber(%x) is error", volume, static_cast<unsigned>(disk));
      continue;
    }
    DISK_MAP_ENTRY &entry = diskMapTable[disk];
    // At most 26 letters are kept per disk; used space is still added for a volume whose letter
    // found no room.
    if (entry.letterCount < sizeof(entry.letters)) entry.letters[entry.letterCount++] = drive[0];
    add_used_space(drive[0], &entry);
  }
  return result;
}

int GenMapDiskString(char slots[DISK_REPORT_SLOTS][DISK_REPORT_SLOT_SIZE], int *highest) {
  if (!slots || !highest) return -1;
  *highest = 0;
  // Totals count only disks present in the map, those with a non-zero vbdId.
  ULONG64 total_size = 0, total_used = 0;
  for (int d = 0; d < DISK_MAP_TABLE_SIZE; ++d) {
    if (!diskMapTable[d].vbdId) continue;
    total_size += diskMapTable[d].sizeMB;
    total_used += diskMapTable[d].usedMB;
  }
  for (int k = 0; k < DISK_REPORT_SLOTS; ++k) memset(slots[k], 0, DISK_REPORT_SLOT_SIZE);
  // Slot 0 opens with the totals item, whose first field is 0.
  snprintf(slots[0], DISK_REPORT_SLOT_SIZE, "0:%" PRIu64 ":%" PRIu64 ";", total_size, total_used);
  size_t limits[DISK_REPORT_SLOTS];
  for (int k = 0; k < DISK_REPORT_SLOTS; ++k) {
    char key[64];
    if (k == 0) snprintf(key, sizeof(key), "%s", kDiskKey);
    else snprintf(key, sizeof(key), "%s-%d", kDiskExtKey, k);
    // Each slot's limit comes from the key it will be written under: control/zyr/disk for slot 0,
    // control/zyr/disk-ext-k for slot k.
    limits[k] = ReportValueLimit(key, DISK_REPORT_SLOT_SIZE);
  }
  bool full[DISK_REPORT_SLOTS] = {false, false, false, false};
  unsigned item = 0;
  // At most 61 disks are reported, items 0 through kLastItem.
  for (int d = 0; d < DISK_MAP_TABLE_SIZE && item <= kLastItem; ++d) {
    const DISK_MAP_ENTRY &e = diskMapTable[d];
    if (!e.vbdId) continue;
    unsigned slot = item / kItemsPerSlot;
    char text[80];
    snprintf(text, sizeof(text), "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ";", e.vbdId, e.sizeMB, e.usedMB);
    // Once an item does not fit, the slot takes no more, so later disks for it are dropped even if
    // shorter; highest still moves on.
    if (!full[slot] && !AppendReportItem(slots[slot], limits[slot], text)) full[slot] = true;
    *highest = static_cast<int>(slot);
    ++item;
  }
  return 0;
}

void WriteDiskExtKeys(xenbus_handle h, char slots[DISK_REPORT_SLOTS][DISK_REPORT_SLOT_SIZE], int count) {
  // count is highest + 1; slots from count on are written as empty strings, so a key beyond the
  // report's last slot holds an empty value.
  if (count < 1 || count > DISK_REPORT_SLOTS) return;
  char key[64];
  for (int k = 0; k < DISK_REPORT_SLOTS; ++k) {
    if (k == 0) snprintf(key, sizeof(key), "%s", kDiskKey);
    else snprintf(key, sizeof(key), "%s-%d", kDiskExtKey, k);
    WriteReportKey(h, key, k < count ? slots[k] : "");
  }
}

int do_disk_watch_proc_new(xenbus_handle h) {
  if (!h) return -1;
  char slots[DISK_REPORT_SLOTS][DISK_REPORT_SLOT_SIZE];
  int highest = 0;
  bool ok = true;
  // The map is read before the lock is taken, so the XenStore read does not hold up other users of
  // the table.
  XsString map(read_disk_map(h));
  {
    DiskMapLockHolder lock;
    if (list_disk(map.get()) != 0) {
      GW_LOG("Failed to list_disk");
      ok = false;
    }
    if (list_partition() != 0) {
      GW_LOG("Failed to list_partition.");
      ok = false;
    }
    // Each step runs even when an earlier one failed; ok records whether all of them succeeded.
    if (GenMapDiskString(slots, &highest) != 0) ok = false;
  }
  // The keys are written only after the lock has been released.
  if (ok) {
    WriteDiskExtKeys(h, slots, highest + 1);
    return 0;
  }
  // On any failure each report key gets "error" rather than partial data.
  WriteReportKey(h, kDiskKey, "error");
  WriteReportKey(h, "control/zyr/disk-ext-1", "error");
  WriteReportKey(h, "control/zyr/disk-ext-2", "error");
  WriteReportKey(h, "control/zyr/disk-ext-3", "error");
  return -1;
}

// Opens the volume into *volume, which the caller closes whatever the result. It then allows media
// removal, a failure there only logged, and locks the volume; the lock fails while others still
// hold it open.
VolumeLock LockVolumeForDismount(const char *path, HANDLE *volume) {
  *volume = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (*volume == INVALID_HANDLE_VALUE) {
    WriteDebugLog("umount_partition", __LINE__, "Error %u opening the volume for read access.",
                  static_cast<unsigned>(GetLastError()));
    return kVolumeNotOpened;
  }
  DWORD returned = 0;
  PREVENT_MEDIA_REMOVAL allow;
  allow.PreventMediaRemoval = FALSE;
  if (DeviceIoControl(*volume, IOCTL_STORAGE_MEDIA_REMOVAL, &allow, sizeof(allow), NULL, 0, &returned, NULL))
    WriteDebugLog("umount_partition", __LINE__, "IOCTL_STORAGE_MEDIA_REMOVAL OK");
  else
    WriteDebugLog("umount_partition", __LINE__, "Failed to IOCTL_STORAGE_MEDIA_REMOVAL err=%u.",
                  static_cast<unsigned>(GetLastError()));
  if (!DeviceIoControl(*volume, FSCTL_LOCK_VOLUME, NULL, 0, NULL, 0, &returned, NULL)) {
    WriteDebugLog("umount_partition", __LINE__, "Failed to FSCTL_LOCK_VOLUME err=%u.",
                  static_cast<unsigned>(GetLastError()));
    return kVolumeNotLocked;
  }
  WriteDebugLog("umount_partition", __LINE__, "FSCTL_LOCK_VOLUME ok.");
  return kVolumeLocked;
}

void DismountLockedVolume(HANDLE volume) {
  DWORD returned = 0;
  // Up to three tries, stopping at the first success, with no pause between them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, NULL, 0, NULL, 0, &returned, NULL)) {
      WriteDebugLog("umount_partition", __LINE__, "FSCTL_DISMOUNT_VOLUME ok.");
      break;
    }
    WriteDebugLog("umount_partition", __LINE__, "Failed to FSCTL_DISMOUNT_VOLUME err=%u.",
                  static_cast<unsigned>(GetLastError()));
  }
}

void UnlockVolume(HANDLE volume) {
  DWORD returned = 0;
  // The unlock result is only logged; the caller goes on either way.
  if (DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, NULL, 0, NULL, 0, &returned, NULL))
    WriteDebugLog("umount_partition", __LINE__, "FSCTL_UNLOCK_VOLUME ok.");
  else
    WriteDebugLog("umount_partition", __LINE__, "Failed to FSCTL_UNLOCK_VOLUME err=%u.",
                  static_cast<unsigned>(GetLastError()));
}

int umount_partition(char letter) {
  // Example: 'e' becomes 'E' and the path \\.\E:.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // Returns 1 for a character that is no letter and 2 when the volume cannot be opened; otherwise
  // 0, also when it could not be locked and stays mounted.
  if (letter < 'A' || letter > 'Z') return 1;
  GW_LOG("Umount DriveLetter=%c:.", letter);
  char path[8];
  snprintf(path, sizeof(path), "\\\\.\\%c:", letter);
  HandleHolder volume;
  VolumeLock lock = LockVolumeForDismount(path, volume.out());
  if (lock == kVolumeNotOpened) return 2;
  // A volume that others still hold open is not dismounted under them: its
  // files would be cut off with their data unwritten.
  if (lock == kVolumeLocked) {
    DismountLockedVolume(volume.get());
    // The handle holder closes the volume when the function returns.
    UnlockVolume(volume.get());
  }
  return 0;
}
