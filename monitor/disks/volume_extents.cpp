/*
 * Reads which disks a volume lies on through IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS and logs
 * failures under each caller's own texts. QueryVolumeExtents asks with room for one extent and,
 * for kEveryExtent, asks again sized to the count the first answer reports. The ExtentsMessages
 * tables pick the function name and messages, and say whether the request messages take the path.
 * A process-wide counter limits the spanned-volume message to three lines.
 */
#include "monitor/disks/volume_extents.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"

// Only ever incremented, atomically, by LogSpannedVolumeRefusal; never reset.
volatile LONG g_spannedVolumeRefusals;

namespace {

// More extents than any volume has: a count above it is no answer to size a buffer by.
const DWORD kMaxExtents = 1024;

// The header plus count extents. On Windows, extents_size(1) is 32 bytes and extents_size(3) is
// 80; with kMaxExtents the size stays far from overflow.
size_t extents_size(DWORD count) { return offsetof(VOLUME_DISK_EXTENTS, Extents) + count * sizeof(DISK_EXTENT); }

void log_request_failure(const ExtentsMessages &m, const char *text, const char *path) {
  // The path goes in as a format argument only when the table's texts expect it; the
  // kUnplugDiskMessages texts have no %s.
  if (m.pathInRequestMessages) WriteDebugLog(m.function, __LINE__, text, path);
  else WriteDebugLog(m.function, __LINE__, "%s", text);
}

}  // namespace

const ExtentsMessages kGetDynDiskMessages = {
    "getDynDisk",
    "Invalid parameter.",
    "Create File failed.",
    "First malloc failed.",
    "Secend malloc failed.",
    "%s Call DeviceIoControl first for IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed.",
    "%s Call DeviceIoControl secend for IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed.",
    TRUE,
};

const ExtentsMessages kUnplugDiskMessages = {
    "UnplugDisk_GetDynDisk",
    "UnplugDisk_GetDynDisk invalid parameter.",
    "UnplugDisk_GetDynDisk CreateFile failed.",
    "VolumeDiskExtents first malloc failed.",
    "VolumeDiskExtents secend malloc failed.",
    "Call DeviceIoControl first for IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS faild.",
    "Call DeviceIoControl secend for IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS faild.",
    FALSE,
};

int QueryVolumeExtents(const char *volume_path, const ExtentsMessages &m, ExtentsWanted wanted,
                       VOLUME_DISK_EXTENTS **out) {
  *out = NULL;
  if (!volume_path) {
    WriteDebugLog(m.function, __LINE__, "%s", m.invalidParameter);
    return -1;
  }
  // Opened with no read or write access: the query needs neither.
  HandleHolder volume(CreateFileA(volume_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL));
  if (!volume.valid()) {
    WriteDebugLog(m.function, __LINE__, "%s", m.openFailed);
    return -1;
  }
  size_t size = extents_size(1);
  VOLUME_DISK_EXTENTS *extents = static_cast<VOLUME_DISK_EXTENTS *>(calloc(1, size));
  if (!extents) {
    WriteDebugLog(m.function, __LINE__, "%s", m.firstAllocationFailed);
    return -1;
  }
  DWORD returned = 0;
  // Room for one extent, which suffices for a volume on one disk.
  if (!DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, NULL, 0, extents, DWORD(size), &returned,
                       NULL)) {
    // For kOneExtent, any failure ends the query, ERROR_MORE_DATA included.
    if (wanted == kOneExtent) {
      // The Windows 2000 console prints the code signed.
      WriteDebugLog(m.function, __LINE__, "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS Error: %ld",
                    static_cast<long>(static_cast<LONG>(GetLastError())));
      free(extents);
      return -1;
    }
    // With ERROR_MORE_DATA, NumberOfDiskExtents carries the full count. Example: a volume over 3
    // disks gives a count of 3 and an 80-byte second request. Counts of 1 or less, or above 1024,
    // are refused.
    DWORD count = extents->NumberOfDiskExtents;
    if (GetLastError() != ERROR_MORE_DATA || count <= 1 || count > kMaxExtents) {
      log_request_failure(m, m.firstRequestFailed, volume_path);
      free(extents);
      return -1;
    }
    free(extents);
    size = extents_size(count);
    extents = static_cast<VOLUME_DISK_EXTENTS *>(calloc(1, size));
    if (!extents) {
      WriteDebugLog(m.function, __LINE__, "%s", m.secondAllocationFailed);
      return -1;
    }
    if (!DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, NULL, 0, extents, DWORD(size),
                         &returned, NULL) ||
        extents->NumberOfDiskExtents > count) {
      log_request_failure(m, m.secondRequestFailed, volume_path);
      free(extents);
      return -1;
    }
  }
  // An answer with no extents is a failure, logged with the first request's message.
  if (extents->NumberOfDiskExtents == 0) {
    log_request_failure(m, m.firstRequestFailed, volume_path);
    free(extents);
    return -1;
  }
  *out = extents;
  return 0;
}

void LogSpannedVolumeRefusal(const char *function) {
  // The returned value is the new count, so refusals 1 to 3 are logged and the counter keeps
  // rising after that.
  if (InterlockedIncrement(&g_spannedVolumeRefusals) <= 3)
    WriteDebugLog(function, __LINE__, "Guestwatch don't support the partitions of dynamic disk across multiple disks.");
}
