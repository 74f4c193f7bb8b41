#include <windows.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/disks/disk_map.h"
#include "monitor/disks/disk_map_report.h"
#include "monitor/disks/disk_offline.h"
#include "monitor/disks/disk_volumes.h"
#include "monitor/disks/handle_cleanup.h"
#include "monitor/reports/os_info.h"
#include "monitor/base/xs_string.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_start.h"
#include "monitor/base/system_files.h"
#include "monitor/base/worker_thread.h"

namespace {

// The steps of one offline sequence log under one name, whichever helper runs them.
#define OFFLINE_LOG(...) WriteDebugLog("OfflineDisk", __LINE__, __VA_ARGS__)

const char kIndexKey[] = "control/zyr/offline-disk-index";
const char kFlagKey[] = "control/zyr/offline-disk-flag";

// Guards the partitioning script, the dismount and the handle type found on
// Windows Server 2003 while one request works on them. Never held across a
// store request: only bounded local steps run under it.
StaticLock g_offlineLock;

// Requests wait for the one worker here: a request sets g_offlineAsked and
// the event; the worker's next pass clears the flag and reads the index as
// it then stands, so any number of requests while it is busy make one pass.
volatile LONG g_offlineAsked;
volatile LONG g_offlineWorker;  // 1 while the worker runs or is being started
HANDLE g_offlineWake;           // auto-reset; made by the main loop's first request

// Volumes that one disk may hold (the partitions of a GPT disk).
const int kMaxDiskVolumes = 128;

// Holds the install folder, where the partitioning script and its log are
// kept, with the way down to it: only administrators may change what
// diskpart reads there, and nobody can point the folder elsewhere until
// diskpart has ended. The path is fixed on drive C:, where any user may
// create it when Windows lives on another drive. 1, or 0 (logged).
int hold_script_folder(SystemFiles *files) {
  char base[MAX_PATH], folder[MAX_PATH], failed[MAX_PATH];
  if (!GetProgramPath(base)) return 0;
  int n = snprintf(folder, sizeof(folder), "%s\\Hollinpack", base);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(folder)) return 0;
  if (HoldSystemFolder(folder, files, failed)) return 1;
  if (strcmp(failed, folder) == 0)
    WriteDebugLog("do_offline_disk", __LINE__, "%s is not protected; no partitioning script is written there.", folder);
  else
    WriteDebugLog("do_offline_disk", __LINE__,
                  "%s lies below %s, which is not protected; no partitioning script is written there.", folder, failed);
  return 0;
}

// Writes the partitioning script for disk n and holds it and the log in the
// held folder: 1, or 0 (logged).
int write_script(SystemFiles *files, int n, char *script, char *log) {
  char text[64];
  snprintf(text, sizeof(text), "select disk %d\r\noffline DISK\r\n", n);
  if (WriteSystemFile(files, "offline.txt", text, script) && HoldSystemLog(files, "offline.log", log)) return 1;
  OFFLINE_LOG("Cannot write %s\\offline.txt or hold its log (error %lu).", files->folder,
              static_cast<unsigned long>(GetLastError()));
  return 0;
}

// Runs diskpart on the held script; a start that fails is tried again after
// 100 ms, at most 3 more times. 1 when diskpart ended with exit code 0 within
// the time the other outside programs get. The script and the log stay held
// until diskpart has ended, also when it outlives the wait.
int run_diskpart(SystemFiles *files, const char *script, const char *log, int n) {
  char cmd[MAX_PATH], diskpart[MAX_PATH];
  if (!SystemProgramPath("cmd.exe", cmd) || !SystemProgramPath("diskpart.exe", diskpart)) return 0;
  char line[4 * MAX_PATH];
  int length = snprintf(line, sizeof(line), "\"%s\" /C \"\"%s\" /s \"%s\" >> \"%s\"\"", cmd, diskpart, script, log);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(line)) return 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt) Sleep(100);
    DWORD code = 0, error = 0;
    RunOutcome outcome = RunHiddenAndWait(line, kDiskProgramTimeoutMs, &code, &error, files);
    if (outcome == kRunTimedOut) {
      // Still at work on the disk: a second diskpart must not start beside it.
      WriteDebugLog("invokeExeFile", __LINE__, "%s did not end within %lu ms.", line,
                    static_cast<unsigned long>(kDiskProgramTimeoutMs));
      return 0;
    }
    if (outcome == kRunEnded) {
      WriteDebugLog("invokeExeFile", __LINE__, "%s Exit code = %ld", line, static_cast<long>(static_cast<LONG>(code)));
      if (code != 0) WriteDebugLog("do_offline_disk", __LINE__, "diskpart did not take disk %d offline.", n);
      return code == 0;
    }
    WriteDebugLog("invokeExeFile", __LINE__, "InvokeExeFile %s failed, errno=%d.", line, static_cast<int>(error));
  }
  return 0;
}

// The volumes that lie on one disk, found by their extents, so that a volume
// without a letter, mounted in a folder or spread over several disks counts
// as well: both ways of letting go of a disk act on this list.
class DiskVolumeList {
 public:
  explicit DiskVolumeList(int n)
      : volumes_(static_cast<DiskVolume *>(calloc(kMaxDiskVolumes, sizeof(DiskVolume)))),
        count_(volumes_ ? ListDiskVolumes(n, volumes_, kMaxDiskVolumes) : -1) {}
  ~DiskVolumeList() { free(volumes_); }
  DiskVolumeList(const DiskVolumeList &) = delete;
  DiskVolumeList &operator=(const DiskVolumeList &) = delete;
  // Whether every volume on the disk is known (ListDiskVolumes logged why not).
  bool told() const { return count_ >= 0; }
  const DiskVolume *get() const { return volumes_; }
  int count() const { return count_; }

 private:
  DiskVolume *volumes_;
  int count_;
};

// Locks every volume of the disk, then dismounts and unlocks them: 1, or 0
// when one could not be locked (logged, and none is dismounted) or the
// volumes could not be listed.
int dismount_disk_volumes(int n) {
  DiskVolumeList volumes(n);
  if (!volumes.told()) return 0;
  HandleHolder locked[kMaxDiskVolumes];
  int held = 0;
  for (; held < volumes.count(); ++held) {
    const DiskVolume &v = volumes.get()[held];
    if (v.shown[0] && v.shown[1] == ':' && v.shown[2] == '\\' && !v.shown[3])
      WriteDebugLog("umount_partition", __LINE__, "Umount DriveLetter=%c:.", v.shown[0]);
    else
      WriteDebugLog("umount_partition", __LINE__, "Umount volume %s.", v.shown);
    char path[MAX_PATH];
    snprintf(path, sizeof(path), "%s", v.name);
    size_t length = strlen(path);
    if (length && path[length - 1] == '\\') path[length - 1] = '\0';
    if (LockVolumeForDismount(path, locked[held].out()) != kVolumeLocked) {
      OFFLINE_LOG("%s cannot be locked; disk %d is not taken offline.", v.shown, n);
      break;
    }
  }
  int done = held == volumes.count();
  for (int i = 0; i < held; ++i) {
    if (done) DismountLockedVolume(locked[i].get());
    UnlockVolume(locked[i].get());
  }
  return done;
}

// The holders of the disk's volumes ended and their mount points removed
// (pass 0, or 1 for the harder repeat): 1, or 0 (logged).
int let_go_of_volumes(int n, int pass) {
  CriticalSectionHolder offline(g_offlineLock.get());
  DiskVolumeList volumes(n);
  if (!volumes.told()) return 0;
  if (pass == 0) OFFLINE_LOG("%d:start to unplug_handle.", n);
  int done = unplug_handle(volumes.get(), volumes.count(), pass);
  if (pass == 0) OFFLINE_LOG("%d:finish to unplug_handle.", n);
  if (!done) OFFLINE_LOG("Disk %d cannot be let go of; no flag is written.", n);
  return done;
}

// Windows Server 2003: the processes holding files on the disk's volumes
// are ended and the mount points removed; a disk still connected 3 s after
// the flag gets a second, harder pass. 1, or 0 (no flag, or no second flag)
// when a step failed or the disks of a volume cannot be told.
int offline_by_ending_holders(xenbus_handle h, int n, const DISK_MAP_ENTRY &entry) {
  if (!let_go_of_volumes(n, 0)) return 0;
  OFFLINE_LOG("Write control/zyr/offline-disk-flag disk 1.");
  xb_write(h, kFlagKey, "1");
  Sleep(3000);
  char state_key[64];
  snprintf(state_key, sizeof(state_key), "device/vbd/%" PRIu64 "/state", static_cast<uint64_t>(entry.vbdId));
  XsString state(xb_read(h, state_key));
  // 4: the paravirtual disk is still connected.
  if (!state.is("4")) return 1;
  if (!let_go_of_volumes(n, 1)) return 0;
  OFFLINE_LOG("Write control/zyr/offline-disk-flag disk 1, again.");
  xb_write(h, kFlagKey, "1");
  return 1;
}

// Other Windows: the disk's volumes dismounted, then diskpart. 1 when
// diskpart took the disk offline and the flag was written, else 0.
int offline_by_diskpart(xenbus_handle h, int n) {
  int done = 0;
  {
    CriticalSectionHolder offline(g_offlineLock.get());
    OFFLINE_LOG("%d:start to umount_disk", n);
    int dismounted = dismount_disk_volumes(n);
    OFFLINE_LOG("%d:finish to umount_disk", n);
    SystemFiles files;
    char script[MAX_PATH], log[MAX_PATH];
    if (dismounted && hold_script_folder(&files) && write_script(&files, n, script, log)) {
      OFFLINE_LOG("select_disk_string=select disk %d.", n);
      OFFLINE_LOG("offline DISK.");
      done = run_diskpart(&files, script, log, n);
    }
  }
  if (!done) return 0;
  Sleep(4000);
  OFFLINE_LOG("write control/zyr/offline-disk-flag disk 1.");
  xb_write(h, kFlagKey, "1");
  return 1;
}

}  // namespace

int ParseOfflineDiskIndex(const char *text, int *disk) {
  if (!text) return 0;
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value >= DISK_MAP_TABLE_SIZE) return 0;  // no entry in the disk table
  }
  if (negative || value <= 0) return 0;
  *disk = static_cast<int>(value);
  return 1;
}

int OfflineDisk(xenbus_handle h, int n) {
  // Read before any lock: a store request is never made under one.
  XsString map(read_disk_map(h));
  DISK_MAP_ENTRY entry;
  int refused;
  {
    CriticalSectionHolder offline(g_offlineLock.get());
    GW_LOG("=========%d start==========", n);
    {
      // Held only while the table is rebuilt and the entry copied: the
      // periodic report must not wait for the offline.
      DiskMapLockHolder lock;
      if (list_disk(map.get()) != 0) GW_LOG("Failed to list_disk.");
      if (list_partition() != 0) printf("failed to list_partition\n");
      entry = diskMapTable[n];
    }
    refused = DiskHoldsSystemVolume(n);
  }
  int done = 0;
  if (!refused) done = ReadShared(&g_isWin2003) ? offline_by_ending_holders(h, n, entry) : offline_by_diskpart(h, n);
  GW_LOG("=========%d end==========", n);
  return done;
}

int ServeOfflineRequest(xenbus_handle h) {
  XsString value(xb_read(h, kIndexKey));
  if (!value.get() || !value.get()[0]) return 0;
  int n = 0;
  if (!ParseOfflineDiskIndex(value.get(), &n)) {
    long asked = atol(value.get());
    if (asked >= DISK_MAP_TABLE_SIZE)
      WriteDebugLog("do_offline_disk", __LINE__, "Disk %ld has no entry in the disk table; nothing is done.", asked);
    return 0;
  }
  return OfflineDisk(h, n);
}

void RequestDiskOffline() {
  InterlockedExchange(&g_offlineAsked, 1);
  if (!g_offlineWake) g_offlineWake = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (!g_offlineWake) {
    GW_LOG("Create the offline event failed(%lu).", static_cast<unsigned long>(GetLastError()));
    return;
  }
  if (InterlockedCompareExchange(&g_offlineWorker, 1, 0) == 0 && !StartWorkerThread(do_offline_disk, NULL)) {
    InterlockedExchange(&g_offlineWorker, 0);
    GW_LOG("Start thread for do_offline_disk failed.");
    return;
  }
  SetEvent(g_offlineWake);
}

unsigned __stdcall do_offline_disk(void *) {
  HandleHolder connection(open_xenbus_device());
  if (!connection.valid()) {
    // The next request starts the worker again.
    InterlockedExchange(&g_offlineWorker, 0);
    return 0;
  }
  for (;;) {
    WaitForSingleObject(g_offlineWake, INFINITE);
    while (InterlockedExchange(&g_offlineAsked, 0)) ServeOfflineRequest(connection.get());
  }
}
