// The extents of a volume and the refusal of volumes that span disks, shared
// by the classic and the map-based disk reports.
#pragma once
#include <windows.h>
#include <winioctl.h>

// What each report logs for the extents query, under its own name.
struct ExtentsMessages {
  const char *function;
  const char *invalidParameter;
  const char *openFailed;
  const char *firstAllocationFailed;
  const char *secondAllocationFailed;
  const char *firstRequestFailed;   // with the volume path when pathInRequestMessages
  const char *secondRequestFailed;  // likewise
  BOOL pathInRequestMessages;
};

extern const ExtentsMessages kGetDynDiskMessages;
extern const ExtentsMessages kUnplugDiskMessages;

// How many extents a query asks for.
enum ExtentsWanted {
  kEveryExtent,
  // The Windows 2000 form: one extent only (a volume of more fails), a failed
  // request logged as "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS Error: %ld" with
  // its error code.
  kOneExtent,
};

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS on the volume path ("\\.\C:"): a
// 32-byte record first, for every extent once more with room for them all on
// ERROR_MORE_DATA. 0 with a heap record (free()) whose extent count fits it,
// or -1 with nothing allocated.
int QueryVolumeExtents(const char *volume_path, const ExtentsMessages &messages, ExtentsWanted wanted,
                       VOLUME_DISK_EXTENTS **out);

// Spanned volumes refused so far in the life of the process.
extern volatile LONG g_spannedVolumeRefusals;
// Logs "Guestwatch don't support the partitions of dynamic disk across
// multiple disks." under `function` for the first three refusals in the life
// of the process (both reports count together), then no more.
void LogSpannedVolumeRefusal(const char *function);
