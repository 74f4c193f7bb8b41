/*
 * Ends the processes that hold files open on a volume, then removes the volume's mount points, so
 * that a disk can be let go of. unplug_handle enables SeDebugPrivilege, runs unplug_listhandle for
 * every volume, and only then calls mountvol for each mount path. unplug_listhandle turns the
 * volume into its device name and calls EnumerateFileHandles up to four times. Each call takes a
 * snapshot of the system's handle table through ntdll, keeps other processes' file handles, names
 * each one by duplicating it, and ends its owner with taskkill when the name lies on the device.
 * The file handle type is learned once, from a probe handle, and kept in OS_File_Handle_Type for
 * the life of the process.
 */
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/process_lookup.h"
#include "monitor/base/process_start.h"
#include "monitor/disks/disk_volumes.h"
#include "monitor/disks/handle_cleanup.h"

namespace {

// The system's handle record: owner, object type, flags, handle value,
// object address, granted access.
struct SystemHandleEntry {
  ULONG pid;
  BYTE type;
  BYTE flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};
// A variable-length record: count entries follow the header, and the buffer's real size bounds
// them, which is why EnumerateFileHandles clamps count.
struct SystemHandleList {
  ULONG count;
  SystemHandleEntry entries[1];
};
// A counted wide string: Length is in bytes and no NUL is relied on, so object_name divides it by
// sizeof(WCHAR).
struct ObjectName {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};

// Signatures of the two ntdll functions resolved at run time with GetProcAddress; the code treats
// a status of 0 as success.
typedef LONG(WINAPI *QuerySystemInformationFn)(ULONG, PVOID, ULONG, PULONG);
typedef LONG(WINAPI *QueryObjectFn)(HANDLE, ULONG, PVOID, ULONG, PULONG);

const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
// 64 MiB (67,108,864 bytes): the cap both for doubling the handle list and for the buffer that
// object_name grows.
const ULONG kHandleListLimit = 64u << 20;

// The object type that this machine gives file handles; found once.
BYTE OS_File_Handle_Type = 0;

// Ending one of these would bring the whole system down.
const char *const kCritical[] = {"system", "smss", "csrss", "wininit", "winlogon", "services", "lsass"};

// Owns one malloc block, freed on every return path. resize discards the old contents, so each
// query refills the whole buffer.
class HeapBlock {
 public:
  HeapBlock() : p_(NULL) {}
  ~HeapBlock() { free(p_); }
  HeapBlock(const HeapBlock &) = delete;
  HeapBlock &operator=(const HeapBlock &) = delete;
  void *get() const { return p_; }
  // On failure p_ stays NULL, which the destructor frees harmlessly.
  bool resize(size_t n) {
    free(p_);
    p_ = malloc(n);
    return p_ != NULL;
  }

 private:
  void *p_;
};

// The taskkill result is ignored, so the caller counts the process as ended either way. A survivor
// is found again by the next pass of unplug_listhandle. For pid 1234 the arguments are "/F /PID
// 1234"; the largest ULONG still fits the 32 bytes.
void end_process(DWORD pid) {
  char taskkill[MAX_PATH], arguments[32];
  if (!SystemProgramPath("taskkill.exe", taskkill)) return;
  snprintf(arguments, sizeof(arguments), "/F /PID %lu", static_cast<unsigned long>(pid));
  RunProgramChecked("EnumerateFileHandles", taskkill, arguments, kDiskProgramTimeoutMs);
}

// The object name begins with the volume's device name as a whole path
// component: \Device\HarddiskVolume1 is not \Device\HarddiskVolume10.
bool on_volume(const char *object, const char *device) {
  // Example: device "\Device\HarddiskVolume1" has n = 23. For "\Device\HarddiskVolume10\a" the
  // character at 23 is '0', so no match; for "\Device\HarddiskVolume1\a.txt" it is '\', so it
  // matches. An empty device would match everything, so it is refused.
  size_t n = strlen(device);
  return n > 0 && _strnicmp(object, device, n) == 0 && (object[n] == '\0' || object[n] == '\\');
}

// The program's name without folder and extension, lower case.
void process_name(const char *path, char *out, size_t size) {
  // Example: "C:\Windows\Explorer.EXE" gives "explorer", and "a.b.exe" gives "a.b". Only ASCII
  // letters are lowered, and the result is cut to size.
  const char *base = strrchr(path, '\\');
  base = base ? base + 1 : path;
  snprintf(out, size, "%s", base);
  char *dot = strrchr(out, '.');
  if (dot) *dot = '\0';
  for (char *p = out; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

// 1 for the drive text "C:" or a volume mounted at C:\ (or whose mount
// points cannot be read): drive C: is never touched, whatever the system
// drive is.
bool volume_at_drive_c(const char *volume) {
  if (_stricmp(volume, "c:") == 0) return true;
  if (strncmp(volume, "\\\\?\\", 4) != 0) return false;
  char paths[4 * MAX_PATH];
  if (!VolumeMountPaths(volume, paths, sizeof(paths))) return true;
  for (const char *p = paths; *p; p += strlen(p) + 1)
    if (_stricmp(p, "C:\\") == 0) return true;
  return false;
}

// Exact match against the lower-case list, so it relies on process_name having lowered the name
// ("System" becomes "system").
bool is_critical(const char *name) {
  for (const char *c : kCritical)
    if (strcmp(name, c) == 0) return true;
  return false;
}

// The name of a duplicated handle in the ANSI code page: 1, or 0.
int object_name(QueryObjectFn query, HANDLE h, char *out, size_t size) {
  // Asks first with 260 bytes. On failure it asks once more only when the reported need is larger
  // than that and within kHandleListLimit; otherwise the name counts as unreadable.
  HeapBlock buffer;
  ULONG length = 260;
  if (!buffer.resize(length)) return 0;
  ULONG needed = 0;
  if (query(h, 1, buffer.get(), length, &needed) != 0) {
    if (needed <= length || needed > kHandleListLimit || !buffer.resize(needed) ||
        query(h, 1, buffer.get(), needed, NULL) != 0)
      return 0;
    // length must track the block actually filled, because the bounds check below uses it.
    length = needed;
  }
  const ObjectName *name = static_cast<const ObjectName *>(buffer.get());
  size_t chars = name->Length / sizeof(WCHAR);
  const char *end = static_cast<const char *>(buffer.get()) + length;
  // The string must lie wholly inside the returned block before it is read.
  if (!name->Buffer || reinterpret_cast<const char *>(name->Buffer + chars) > end) return 0;
  // size - 1 keeps room for the NUL. An empty name (chars 0) yields "" and still returns 1.
  int n = WideCharToMultiByte(CP_ACP, 0, name->Buffer, static_cast<int>(chars), out, static_cast<int>(size - 1), NULL,
                              NULL);
  if (n <= 0 && chars) return 0;
  out[n > 0 ? n : 0] = '\0';
  return 1;
}

}  // namespace

// SeDebugPrivilege lets OpenProcess and DuplicateHandle reach other users' processes.
int ProcessPrivilege() {
  HandleHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out())) {
    GW_LOG("OpenProcessToken Error: %d.", static_cast<int>(GetLastError()));
    return 0;
  }
  TOKEN_PRIVILEGES tp;
  if (!LookupPrivilegeValueA(NULL, SE_DEBUG_NAME, &tp.Privileges[0].Luid)) return 0;
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges can report success without granting the privilege, setting
  // ERROR_NOT_ALL_ASSIGNED, so the last error is checked instead of its return value.
  AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof(tp), NULL, NULL);
  DWORD error = GetLastError();
  if (error != ERROR_SUCCESS) {
    GW_LOG("AdjustTokenPrivileges Error: %d.", static_cast<int>(error));
    return 0;
  }
  return 1;
}

int EnumerateFileHandles(USHORT probe, const char *device, int pass) {
  char path[MAX_PATH];
  // ntdll is loaded from the system folder by full path.
  if (!SystemProgramPath("ntdll.dll", path)) return -1;
  LibraryHolder ntdll(LoadLibraryA(path));
  if (!ntdll.valid()) {
    GW_LOG("Load Ntdll failed(0x%08x).", static_cast<unsigned>(GetLastError()));
    return -1;
  }
  QuerySystemInformationFn query_system = reinterpret_cast<QuerySystemInformationFn>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(ntdll.get(), "NtQuerySystemInformation")));
  if (!query_system) {
    GW_LOG("Get NtQuerySystemInformation Address from Ntdll failed(0x%08x).", static_cast<unsigned>(GetLastError()));
    return -1;
  }
  QueryObjectFn query_object =
      reinterpret_cast<QueryObjectFn>(reinterpret_cast<void (*)(void)>(GetProcAddress(ntdll.get(), "NtQueryObject")));
  if (!query_object) {
    GW_LOG("Get NtQueryObject Address from Ntdll failed(0x%08x).", static_cast<unsigned>(GetLastError()));
    return -1;
  }
  HeapBlock list;
  ULONG size = 4096;
  LONG status;
  // The table can grow between calls, so the size doubles from 4096 while the length-mismatch
  // status comes back. At the 64 MiB cap the last status is kept and reported as failure.
  for (;;) {
    if (!list.resize(size)) {
      GW_LOG("Malloc for NtQuerySystemInformation failed.");
      return -1;
    }
    status = query_system(16, list.get(), size, NULL);
    if (status != kInfoLengthMismatch || size >= kHandleListLimit) break;
    size *= 2;
  }
  if (status != 0) {
    GW_LOG("Call NtQuerySystemInformation failed(0x%08x), nSize=%d.", static_cast<unsigned>(status),
           static_cast<int>(size));
    return -1;
  }
  // The count is read once and kept inside the buffer.
  const SystemHandleList *handles = static_cast<const SystemHandleList *>(list.get());
  ULONG count = handles->count;
  ULONG room = static_cast<ULONG>((size - offsetof(SystemHandleList, entries)) / sizeof(SystemHandleEntry));
  // Clamped to the entries the buffer holds, so reads never run past it.
  if (count > room) count = room;
  const DWORD self = GetCurrentProcessId();
  // The probe is a handle this process opened on NUL. Its entry, found by this pid and handle
  // value, gives the type number that file handles carry. Once it is known, later calls ignore the
  // probe.
  if (OS_File_Handle_Type == 0) {
    for (ULONG i = count; i-- > 0;)
      if (handles->entries[i].pid == self && handles->entries[i].handle == probe) {
        OS_File_Handle_Type = handles->entries[i].type;
        WriteDebugLog("GetFileHandleType", __LINE__, "Success get OS_File_Handle_Type is %d.", OS_File_Handle_Type);
        break;
      }
    if (OS_File_Handle_Type == 0) {
      WriteDebugLog("GetFileHandleType", __LINE__, "Get OS_File_Handle_Type failed.");
      return -1;
    }
  }
  int ended = 0;
  // last is the most recently ended pid; its remaining entries are skipped until another process
  // is ended.
  DWORD last = 0;
  for (ULONG i = 0; i < count; ++i) {
    const SystemHandleEntry entry = handles->entries[i];
    if (entry.pid == 0 || entry.pid == 4 || entry.pid == self || entry.pid == last || entry.type != OS_File_Handle_Type)
      continue;
    HandleHolder process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, entry.pid));
    // A process that cannot be opened is skipped silently; if it holds the volume, the retry loop
    // in unplug_listhandle ends with failure.
    if (!process.valid()) continue;
    char image[MAX_PATH] = {0};
    if (!GetModuleFileNameExA(process.get(), NULL, image, MAX_PATH)) {
      GW_LOG("Get process's name failed.(handel 0x%x, Pid %d, error 0x%x).", static_cast<unsigned>(entry.handle),
             static_cast<int>(entry.pid), static_cast<unsigned>(GetLastError()));
      continue;
    }
    char name[MAX_PATH];
    process_name(image, name, sizeof(name));
    // explorer and the critical processes are never ended, even when they hold files on the
    // volume.
    if (strcmp(name, "explorer") == 0 || is_critical(name)) continue;
    // On pass 1, "dynamo" is ended without looking at its handles.
    if (pass == 1 && strcmp(name, "dynamo") == 0) {
      end_process(entry.pid);
      last = entry.pid;
      ++ended;
      continue;
    }
    // Handles with exactly these granted-access masks are passed over before any duplication.
    if (entry.access == 0x0012019F || entry.access == 0x001A019F || entry.access == 0x00120189 ||
        entry.access == 0x00100000)
      continue;
    // Copied into this process with the same access so that its name can be queried; the holder
    // closes it.
    HandleHolder duplicate;
    if (!DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(entry.handle)),
                         GetCurrentProcess(), duplicate.out(), 0, FALSE, DUPLICATE_SAME_ACCESS))
      continue;
    char object[MAX_PATH];
    if (!object_name(query_object, duplicate.get(), object, sizeof(object))) continue;
    if (on_volume(object, device)) {
      end_process(entry.pid);
      last = entry.pid;
      ++ended;
    }
  }
  // 0 means that no holder on the device was found in this snapshot.
  return ended;
}

int unplug_listhandle(const char *volume, int pass) {
  char device[MAX_PATH];
  if (!volume || volume_at_drive_c(volume)) {
    GW_LOG("Invalid parameters.");
    return -1;
  }
  if (!VolumeDevice(volume, device)) {
    GW_LOG("The device of %s cannot be found.", volume);
    return -1;
  }
  HandleHolder probe;
  if (OS_File_Handle_Type == 0) {
    probe.reset(CreateFileA("NUL", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
    if (!probe.valid()) {
      GW_LOG("CreateFile failed with %d.", static_cast<int>(GetLastError()));
      return -1;
    }
  }
  // Cut to USHORT to match the width of SystemHandleEntry::handle.
  USHORT value = static_cast<USHORT>(reinterpret_cast<uintptr_t>(probe.get()));
  int r = EnumerateFileHandles(value, device, pass);
  // Any non-zero result, an error or processes ended, triggers up to 3 more passes 50 ms apart.
  // Example: the first pass ends 2 processes and the second finds none, so the result is 0.
  for (int again = 0; r != 0 && again < 3; ++again) {
    Sleep(50);
    r = EnumerateFileHandles(value, device, pass);
  }
  if (r != 0) GW_LOG("The files open on %s cannot all be closed.", volume);
  return r == 0 ? 0 : -1;
}

int unplug_handle(const DiskVolume *volumes, int count, int pass) {
  if (!ProcessPrivilege()) {
    GW_LOG("Get ProcessPrivilege failed.");
    return 0;
  }
  // Every volume let go of before any mount point goes: a disk left half
  // unmounted would serve nobody.
  for (int i = 0; i < count; ++i)
    if (unplug_listhandle(volumes[i].name, pass) != 0) return 0;
  // mountvol runs only after every volume's holders are gone.
  char mountvol[MAX_PATH];
  if (!SystemProgramPath("mountvol.exe", mountvol)) return 0;
  for (int i = 0; i < count; ++i) {
    char paths[4 * MAX_PATH];
    if (!VolumeMountPaths(volumes[i].name, paths, sizeof(paths))) {
      GW_LOG("The mount points of %s cannot be read.", volumes[i].shown);
      return 0;
    }
    // Walks the double-NUL list that VolumeMountPaths leaves.
    for (const char *p = paths; *p; p += strlen(p) + 1) {
      // A name in the ANSI code page may hold a quote after best-fit
      // conversion: it would end the path and add options of its own.
      if (strchr(p, '"')) {
        GW_LOG("The mount point %s of %s cannot be named on a command line.", p, volumes[i].shown);
        return 0;
      }
      // Room for a quote, up to MAX_PATH characters, the extra backslash, the closing quote, " /D"
      // and the NUL: 267 of 268 bytes.
      char arguments[MAX_PATH + 8];
      size_t length = strlen(p);
      // A drive as "X:"; a folder quoted, its final backslash doubled so
      // that it does not escape the closing quote.
      int n = length == 3 && p[1] == ':' ? snprintf(arguments, sizeof(arguments), "%c: /D", p[0])
                                         : snprintf(arguments, sizeof(arguments), "\"%.*s\\\" /D", MAX_PATH, p);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof(arguments)) {
        GW_LOG("The mount point %s of %s is too long.", p, volumes[i].shown);
        return 0;
      }
      // Stops at the first failure; mount points already removed stay removed.
      if (!RunProgramChecked(__func__, mountvol, arguments, kDiskProgramTimeoutMs)) return 0;
    }
  }
  return 1;
}
