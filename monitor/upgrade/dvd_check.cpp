#include <windows.h>

#include <ctype.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include "common/protected_path/protected_path.h"
#include "common/win_holders.h"
#include "monitor/base/xs_string.h"
#include "monitor/base/logging.h"
#include "monitor/base/process_start.h"
#include "monitor/upgrade/dvd_check.h"
#include "monitor/upgrade/install_folder.h"

namespace {

// "CdRomQEMU" in UTF-16LE, as the mounted-device data shows it in hexadecimal.
const char kEmulatedDrive[] = "4300640052006F006D00510045004D005500";
const char kWinlogon[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

bool exists(const char *path) { return _access(path, 0) == 0; }

// A name longer than the slot is cut; the slot always ends with a NUL.
void set_name(char *out, const char *text) {
  size_t n = strlen(text);
  if (n >= kCdromNameSize) n = kCdromNameSize - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// Opens the copy's destination as itself, without sharing: a file Windows
// may let any user create where the monitor puts it (the root of C: on
// Windows 2000, or on a C: made before Vista on a machine whose Windows lies
// on another drive). A link, a folder or a file with other names is refused
// before anything is written: what it leads to is never written or deleted.
// A link, junction or second name a user left there loses that name, so that
// the next open makes a copy of its own. The handle, or INVALID_HANDLE_VALUE
// with the last error set.
HANDLE open_destination(const char *path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (h != INVALID_HANDLE_VALUE && IsOpenFileItself(h, 1, NULL)) return h;
  DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : DWORD(ERROR_ACCESS_DENIED);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (error == ERROR_ACCESS_DENIED) RemoveSharedNameAt(path);
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Copies the file at `source` over the destination through the
// destination's own handle, which it returns (the copy is then held); or
// INVALID_HANDLE_VALUE with the last error set.
HANDLE copy_to_destination(const char *source, const char *destination) {
  HandleHolder from(CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL));
  if (!from.valid()) return INVALID_HANDLE_VALUE;
  HandleHolder to(open_destination(destination));
  if (!to.valid()) return INVALID_HANDLE_VALUE;
  LARGE_INTEGER start;
  start.QuadPart = 0;
  if (!SetFilePointerEx(to.get(), start, NULL, FILE_BEGIN) || !SetEndOfFile(to.get())) return INVALID_HANDLE_VALUE;
  char buffer[4096];
  for (;;) {
    DWORD got = 0, put = 0;
    if (!ReadFile(from.get(), buffer, sizeof(buffer), &got, NULL)) return INVALID_HANDLE_VALUE;
    if (got == 0) break;
    if (!WriteFile(to.get(), buffer, got, &put, NULL)) return INVALID_HANDLE_VALUE;
    if (put != got) {
      SetLastError(ERROR_WRITE_FAULT);
      return INVALID_HANDLE_VALUE;
    }
  }
  return to.release();
}

class HeapBuffer {
 public:
  explicit HeapBuffer(size_t size) : p_(static_cast<char *>(calloc(1, size))) {}
  ~HeapBuffer() { free(p_); }
  HeapBuffer(const HeapBuffer &) = delete;
  HeapBuffer &operator=(const HeapBuffer &) = delete;
  char *get() const { return p_; }

 private:
  char *p_;
};

}  // namespace

bool g_allocationRepaired = false;

void GetCdromSymbolName(char *out) {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    set_name(out, "reg-error");
    return;
  }
  DWORD values = 0;
  if (RegQueryInfoKeyA(key.get(), NULL, NULL, NULL, NULL, NULL, NULL, &values, NULL, NULL, NULL, NULL) !=
      ERROR_SUCCESS) {
    set_name(out, "reg-error");
    return;
  }
  char name[2048];
  BYTE data[2048];
  char hex[2048];
  for (DWORD i = 0; i < values; ++i) {
    DWORD name_size = sizeof(name) - 1;
    DWORD data_size = sizeof(data);
    memset(name, 0, sizeof(name));
    // A value too long for the buffers is not the emulated drive's.
    LSTATUS st = RegEnumValueA(key.get(), i, name, &name_size, NULL, NULL, NULL, NULL);
    if (st != ERROR_SUCCESS || !strstr(name, "DosDevices")) continue;
    if (RegQueryValueExA(key.get(), name, NULL, NULL, data, &data_size) != ERROR_SUCCESS) {
      set_name(out, "reg-error");
      return;
    }
    size_t n = 0;
    for (DWORD b = 0; b < data_size && n + 2 < sizeof(hex); ++b)
      n += snprintf(hex + n, sizeof(hex) - n, "%02X", data[b]);
    hex[n] = '\0';
    if (strstr(hex, kEmulatedDrive)) {
      const char *slash = strrchr(name, '\\');
      set_name(out, slash ? slash + 1 : name);
      return;
    }
  }
  set_name(out, key.close() == ERROR_SUCCESS ? "cdrom-error" : "reg-error");
}

BOOL EnableCdrom() {
  char devcon[MAX_PATH];
  SystemFiles held;
  if (!FindInstalledProgram(__func__, "devcon.exe", devcon, &held)) return FALSE;
  return RunProgramChecked(__func__, devcon, "enable \"IDE\\CDROMQEMU_QEMU_DVD-ROM*\"", kHealthProgramTimeoutMs,
                           &held);
}

BOOL AllocateCdromLetter() {
  if (!EnableCdrom()) return FALSE;
  DWORD needed = GetLogicalDriveStringsA(0, NULL);
  if (needed == 0) return FALSE;
  HeapBuffer roots(needed + 1);
  if (!roots.get()) return FALSE;
  DWORD got = GetLogicalDriveStringsA(needed, roots.get());
  if (got == 0 || got > needed) return FALSE;
  bool used[26] = {};
  for (const char *p = roots.get(); *p; p += strlen(p) + 1) {
    char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (c >= 'A' && c <= 'Z') used[c - 'A'] = true;
  }
  for (char letter = 'C'; letter <= 'Z'; ++letter)
    if (!used[letter - 'A']) {
      BOOL mounted = MountCdromLetter(letter);
      GW_LOG("Mount the DVD-ROM drive at %c: %s.", letter, mounted ? "done" : "failed");
      return mounted;
    }
  return FALSE;
}

BOOL MountCdromLetter(char letter) {
  char device[8], mount_point[8];
  snprintf(device, sizeof(device), "%c%s", letter, ":");
  snprintf(mount_point, sizeof(mount_point), "%c%s", letter, ":\\");
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, device, "\\Device\\CdRom0")) return FALSE;
  char volume[MAX_PATH] = {0};
  if (!GetVolumeNameForVolumeMountPointA(mount_point, volume, MAX_PATH)) volume[0] = '\0';
  DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device, "\\Device\\CdRom0");
  return SetVolumeMountPointA(mount_point, volume);
}

int CheckGroupPolicy(int mode) {
  if (g_allocationRepaired) return 2;
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWinlogon, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) {
    WriteLogFile(
        "Open reg failed when CheckGroupPolicy. FailPath=SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
    return 1;
  }
  char value[256] = {0};
  DWORD size = sizeof(value) - 1;
  if (RegQueryValueExA(key.get(), "AllocateCDRoms", NULL, NULL, reinterpret_cast<BYTE *>(value), &size) !=
          ERROR_SUCCESS ||
      strchr(value, '0'))
    return 0;
  if (mode != 1) return 1;
  // Winlogon reads the text with its terminating NUL.
  if (RegSetValueExA(key.get(), "AllocateCDRoms", 0, REG_SZ, reinterpret_cast<const BYTE *>("0"), 2) != ERROR_SUCCESS) {
    GW_LOG("Set AllocateCDRoms to 0 failed.");
    return 1;
  }
  GW_LOG("AllocateCDRoms was \"%s\"; set to 0.", value);
  g_allocationRepaired = true;
  return 2;
}

int CheckISOSize(const char *drive) {
  if (strstr(drive, "cdrom-error") || strstr(drive, "reg-error")) {
    GW_LOG("Get cdrom symbol name failed.");
    return 1;
  }
  for (int tries = 0; tries < 6; ++tries) {
    DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    if (GetDiskFreeSpaceA(drive, &sectors, &bytes, &free_clusters, &clusters) && clusters != 0) {
      GW_LOG("Get cdrom size with %d times.", tries);
      return 0;
    }
    Sleep(1000);
  }
  GW_LOG("Get cdrom size timeout, try %d", 6);
  return 1;
}

int TestISOCopy(const char *drive) {
  char source[259], destination[259];
  snprintf(source, sizeof(source), "%s\\%s", drive, "UpgradeInfo.ini");
  snprintf(destination, sizeof(destination), "%s\\%s", "C:", "UpgradeInfo.ini");
  if (!exists(source)) {
    GW_LOG("No src file %s", source);
    return 1;
  }
  HandleHolder copy(copy_to_destination(source, destination));
  if (!copy.valid()) {
    GW_LOG("Copy src file %s retry", source);
    copy.reset(copy_to_destination(source, destination));
    if (!copy.valid()) {
      GW_LOG("Copy src file %s failed, errno=%u!", source, static_cast<unsigned>(GetLastError()));
      return 1;
    }
  }
  if (!exists(destination)) {
    GW_LOG("No dest file %s.", destination);
    return 1;
  }
  GW_LOG("Get dest file %s, and will delete it.", destination);
  // Deleted through the handle it was written through; the copy carries no
  // read-only attribute to clear first.
  DeleteWhenClosed(copy.get());
  return 0;
}
