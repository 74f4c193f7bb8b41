#include <windows.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/disks/disk_map.h"
#include "monitor/disks/disk_map_report.h"
#include "monitor/disks/disk_offline.h"
#include "monitor/disks/handle_cleanup.h"
#include "monitor/reports/os_info.h"
#include "monitor/requests/resume_script.h"
#include "monitor/base/xs_string.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_start.h"

namespace {

const char kIndexKey[] = "control/zyr/offline-disk-index";
const char kFlagKey[] = "control/zyr/offline-disk-flag";

// One offline sequence at a time, so that two requests never write the
// partitioning script at once.
struct OfflineLock {
  CRITICAL_SECTION cs;
  OfflineLock() { InitializeCriticalSection(&cs); }
};
OfflineLock g_offlineLock;

class OfflineLockHolder {
 public:
  OfflineLockHolder() { EnterCriticalSection(&g_offlineLock.cs); }
  ~OfflineLockHolder() { LeaveCriticalSection(&g_offlineLock.cs); }
  OfflineLockHolder(const OfflineLockHolder &) = delete;
  OfflineLockHolder &operator=(const OfflineLockHolder &) = delete;
};

void mark_letter(BYTE letters[26], char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') letters[c - 'A'] = 1;
}

// The install folder, where the partitioning script and its log are kept:
// only administrators may change what diskpart reads there.
int script_folder(char *out) {
  char base[MAX_PATH];
  if (!GetProgramPath(base)) return 0;
  int n = snprintf(out, MAX_PATH, "%s\\Hollinpack", base);
  if (n <= 0 || n >= MAX_PATH) return 0;
  if (!IsProtectedFromOthers(out)) {
    WriteDebugLog("do_offline_disk", __LINE__, "%s is not protected; no partitioning script is written there.", out);
    return 0;
  }
  return 1;
}

int write_script(const char *path, int n) {
  char text[64];
  int length = snprintf(text, sizeof(text), "select disk %d\r\noffline DISK\r\n", n);
  HandleHolder file(CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
  DWORD put = 0;
  return file.valid() && length > 0 && WriteFile(file.get(), text, DWORD(length), &put, NULL) && put == DWORD(length);
}

// Runs diskpart on the script; a start that fails is tried again after
// 100 ms, at most 3 more times. 1 when diskpart ended with exit code 0.
int run_diskpart(const char *folder, int n) {
  char cmd[MAX_PATH], diskpart[MAX_PATH];
  if (!SystemProgramPath("cmd.exe", cmd) || !SystemProgramPath("diskpart.exe", diskpart)) return 0;
  char line[4 * MAX_PATH];
  int length = snprintf(line, sizeof(line), "\"%s\" /C \"\"%s\" /s \"%s\\offline.txt\" >> \"%s\\offline.log\"\"", cmd,
                        diskpart, folder, folder);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(line)) return 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt) Sleep(100);
    DWORD code = 0, error = 0;
    RunOutcome outcome = RunHiddenAndWait(line, INFINITE, &code, &error);
    if (outcome == kRunEnded) {
      WriteDebugLog("invokeExeFile", __LINE__, "%s Exit code = %ld", line, static_cast<long>(static_cast<LONG>(code)));
      if (code != 0) WriteDebugLog("do_offline_disk", __LINE__, "diskpart did not take disk %d offline.", n);
      return code == 0;
    }
    WriteDebugLog("invokeExeFile", __LINE__, "InvokeExeFile %s failed, errno=%d.", line, static_cast<int>(error));
  }
  return 0;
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

void SystemVolumeLetters(BYTE letters[26]) {
  memset(letters, 0, 26);
  char windows[MAX_PATH] = {0};
  UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
  // Without the answer, C: stands for it.
  mark_letter(letters, n > 0 && n < MAX_PATH && windows[1] == ':' ? windows[0] : 'C');
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", 0,
                    KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
    return;
  char files[2048] = {0};
  DWORD size = sizeof(files) - 2;
  if (RegQueryValueExA(key.get(), "PagingFiles", NULL, NULL, reinterpret_cast<BYTE *>(files), &size) != ERROR_SUCCESS)
    return;
  for (const char *p = files; *p && p < files + sizeof(files); p += strlen(p) + 1)
    if (p[1] == ':') mark_letter(letters, p[0]);
}

int OfflineDisk(xenbus_handle h, int n) {
  OfflineLockHolder offline;
  GW_LOG("=========%d start==========", n);
  DISK_MAP_ENTRY entry;
  {
    // Held only while the table is rebuilt and the entry copied: the
    // periodic report must not wait for diskpart.
    DiskMapLockHolder map;
    if (list_disk(h) != 0) GW_LOG("Failed to list_disk.");
    if (list_partition() != 0) printf("failed to list_partition\n");
    entry = diskMapTable[n];
  }
  BYTE system[26];
  SystemVolumeLetters(system);
  for (int i = 0; i < 26; ++i) {
    char letter = entry.letters[i];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter >= 'A' && letter <= 'Z' && system[letter - 'A']) {
      GW_LOG("Disk %d holds %c:, which the system needs; it is not taken offline.", n, letter);
      GW_LOG("=========%d end==========", n);
      return 0;
    }
  }
  if (ReadShared(&g_isWin2003)) {
    GW_LOG("%d:start to unplug_handle.", n);
    unplug_handle(entry, 0);
    GW_LOG("%d:finish to unplug_handle.", n);
    GW_LOG("Write control/zyr/offline-disk-flag disk 1.");
    xb_write(h, kFlagKey, "1");
    Sleep(3000);
    char state_key[64];
    snprintf(state_key, sizeof(state_key), "device/vbd/%" PRIu64 "/state", static_cast<uint64_t>(entry.vbdId));
    XsString state(xb_read(h, state_key));
    // 4: the paravirtual disk is still connected.
    if (state.is("4")) {
      unplug_handle(entry, 1);
      GW_LOG("Write control/zyr/offline-disk-flag disk 1, again.");
      xb_write(h, kFlagKey, "1");
    }
    GW_LOG("=========%d end==========", n);
    return 1;
  }
  GW_LOG("%d:start to umount_disk", n);
  for (int i = 0; i < 26; ++i)
    if (entry.letters[i] >= 'A') umount_partition(entry.letters[i]);
  GW_LOG("%d:finish to umount_disk", n);

  char folder[MAX_PATH], script[MAX_PATH + 16];
  int done = 0;
  if (script_folder(folder)) {
    snprintf(script, sizeof(script), "%s\\offline.txt", folder);
    if (write_script(script, n)) {
      GW_LOG("select_disk_string=select disk %d.", n);
      GW_LOG("offline DISK.");
      done = run_diskpart(folder, n);
    } else {
      GW_LOG("Cannot write %s (error %lu).", script, static_cast<unsigned long>(GetLastError()));
    }
  }
  Sleep(4000);
  if (done) {
    GW_LOG("write control/zyr/offline-disk-flag disk 1.");
    xb_write(h, kFlagKey, "1");
  }
  GW_LOG("=========%d end==========", n);
  return done;
}

unsigned __stdcall do_offline_disk(void *) {
  HandleHolder connection(open_xenbus_device());
  if (!connection.valid()) return 0;
  XsString value(xb_read(connection.get(), kIndexKey));
  if (!value.get() || !value.get()[0]) return 0;
  int n = 0;
  if (!ParseOfflineDiskIndex(value.get(), &n)) {
    long asked = atol(value.get());
    if (asked >= DISK_MAP_TABLE_SIZE) GW_LOG("Disk %ld has no entry in the disk table; nothing is done.", asked);
    return 0;
  }
  OfflineDisk(connection.get(), n);
  return 0;
}
