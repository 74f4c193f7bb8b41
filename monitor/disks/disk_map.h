// The disk table that the host's disk map fills: one entry per guest disk
// index, shared by the map-based disk report and the disk-offline requests.
#pragma once
#include <windows.h>

#define DISK_MAP_TABLE_SIZE 128

struct DISK_MAP_ENTRY {
  ULONG64 vbdId;   // the Xen block-device id from the map; 0: not in the map
  ULONG64 sizeMB;  // disk length >> 20
  ULONG64 usedMB;  // summed over the volumes that begin on the disk
  BYTE letterCount;
  char letters[26];  // drive letters in the order found; unused places 0
};

// Indexed by disk index (\\.\PhysicalDriveN); rebuilt by list_disk and
// list_partition. Read or write it only while holding diskMapLock.
extern DISK_MAP_ENTRY diskMapTable[DISK_MAP_TABLE_SIZE];
// Disks announced by the last map read.
extern BYTE diskMapCount;
// Guards diskMapTable and diskMapCount around a rebuild and the reads that
// follow it. Never hold it across an outside program: the periodic reporting
// thread would wait for as long as that program runs.
extern CRITICAL_SECTION diskMapLock;

class DiskMapLockHolder {
 public:
  DiskMapLockHolder() { EnterCriticalSection(&diskMapLock); }
  ~DiskMapLockHolder() { LeaveCriticalSection(&diskMapLock); }
  DiskMapLockHolder(const DiskMapLockHolder &) = delete;
  DiskMapLockHolder &operator=(const DiskMapLockHolder &) = delete;
};

// One entry of the host's map: the block-device id and the disk index.
struct DiskMapItem {
  ULONG64 vbdId;
  DWORD diskIndex;
};

struct DiskMapParse {
  DWORD announced;  // the map's first field (0 to 128)
  DWORD count;      // well-formed entries in items, in map order
  DiskMapItem items[DISK_MAP_TABLE_SIZE];
};

// Parses the host's map "count-id:index-id:index...". Fields are unsigned
// decimals ending at their separator; empty fields are skipped; entries
// beyond the announced count are ignored; an entry without both numbers is
// skipped. Refused (-1, logged under list_disk): a count that is no number
// or above 128, fewer entries than announced, a disk index of 128 or more.
// 0 with *out filled.
int ParseDiskMap(const char *text, DiskMapParse *out);
