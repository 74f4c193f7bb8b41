/*
 * Runs Setup's platform checks. CheckCompatibilityMode compares the version GetVersionExA reports
 * with the one in ntoskrnl.exe's version resource, both as major * 10 + minor. Under WOW64 it
 * reads the file with file-system redirection off, through functions looked up in kernel32 at run
 * time. CheckXenPCI opens the first instance under XENPCI_REG and requires fixed ClassGUID,
 * Service and ConfigFlags values. Every failed step is logged and becomes a -1 or false result.
 */
#include <windows.h>
#include <shlobj.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/install_state/registry_text.h"
#include "common/win_holders.h"
#include "setup/platform_checks.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"
#include "setup/system_dlls.h"
#include "xenstore/xenbus.h"

const char XENPCI_REG[] = "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5853&DEV_0001&SUBSYS_00015853&REV_01";

namespace {

// Compared without regard to case with the instance's ClassGUID value.
const char kSystemDeviceClass[] = "{4d36e97d-e325-11ce-bfc1-08002be10318}";

typedef BOOL(WINAPI *Wow64Disable_fn)(PVOID *);
typedef BOOL(WINAPI *Wow64Revert_fn)(PVOID);

template <class F>
F lookup(HMODULE module, const char *name) {
  // Casting through void (*)(void) turns GetProcAddress's generic pointer into the exact type F; a
  // missing export gives NULL.
  return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

// The kernel file's version read with redirection off: a 32-bit program's
// System32 is SysWOW64, which holds no kernel.
int kernel_version_unredirected(unsigned *file_ver) {
  // The kernel32 the process has loaded, never a DLL by a path that on a
  // Windows not installed in C:\Windows a user may have made.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel) {
    WriteSetupLog("m_hModKrl is null, errorCode is %lu", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  Wow64Disable_fn disable = lookup<Wow64Disable_fn>(kernel, "Wow64DisableWow64FsRedirection");
  Wow64Revert_fn revert = lookup<Wow64Revert_fn>(kernel, "Wow64RevertWow64FsRedirection");
  // Both are needed: redirection is never turned off unless it can be turned back on.
  if (!disable || !revert) {
    WriteSetupLog("init Wow64 FsRedirection function failed");
    return -1;
  }
  // The version functions' DLL must be loaded while redirection is on.
  LoadSystemDlls();
  PVOID old = NULL;
  // old receives the state that revert needs; while redirection is off, System32 names reach the
  // 64-bit folder.
  if (!disable(&old)) {
    WriteSetupLog("Disable Wow64 FsRedirection failed");
    WriteSetupLog("Get Kernel File [ntoskrnl.exe] Version failed");
    return -1;
  }
  *file_ver = GetKernelFileVersion();
  // Redirection is per thread and is restored right after the one read.
  revert(old);
  return 0;
}

}  // namespace

// Reads the fixed part of the version resource, so file version 6.1 gives 61 and 10.0 gives 100.
// Any failed step gives 0, which callers read as unknown.
unsigned GetKernelFileVersion() {
  char path[MAX_PATH] = {0};
  if (SHGetFolderPathA(NULL, CSIDL_SYSTEM, NULL, SHGFP_TYPE_CURRENT, path) != S_OK) {
    WriteSetupLog("Get the system folder path failed with %d", static_cast<int>(GetLastError()));
    return 0;
  }
  size_t len = strlen(path);
  // Leaves room for the file name and its terminator; a path that would not fit is treated as
  // unknown.
  if (len + strlen("\\ntoskrnl.exe") >= MAX_PATH) return 0;
  memcpy(path + len, "\\ntoskrnl.exe", strlen("\\ntoskrnl.exe") + 1);
  DWORD handle = 0;
  DWORD size = SysGetFileVersionInfoSize(path, &handle);
  if (size == 0) {
    WriteSetupLog("Get the file version size failed with %d, Path=%s", static_cast<int>(GetLastError()), path);
    return 0;
  }
  void *block = malloc(size);
  if (!block) {
    WriteSetupLog("malloc buffer failed.");
    return 0;
  }
  memset_s(block, size, 0, size);
  unsigned result = 0;
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT fixed_len = 0;
  if (!SysGetFileVersionInfo(path, 0, size, block)) {
    WriteSetupLog("Get the file version failed with %d", static_cast<int>(GetLastError()));
  } else if (!SysVerQueryValue(block, "\\", reinterpret_cast<LPVOID *>(&fixed), &fixed_len) || !fixed ||
             fixed_len < sizeof(VS_FIXEDFILEINFO)) {
    WriteSetupLog("Query the file version value failed with %d", static_cast<int>(GetLastError()));
  } else {
    result = unsigned(HIWORD(fixed->dwFileVersionMS)) * 10 + unsigned(LOWORD(fixed->dwFileVersionMS));
  }
  // block is freed on each path after allocation; fixed points into it and is no longer used.
  free(block);
  return result;
}

// Both versions use the same form, so a reported 6.0 against a kernel file of 6.1 compares 60 with
// 61 and gives 1.
int CheckCompatibilityMode() {
  OSVERSIONINFOA version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExA(&version)) {
    WriteSetupLog("Get the system version failed with %d", static_cast<int>(GetLastError()));
    return -1;
  }
  unsigned api_ver = unsigned(version.dwMajorVersion) * 10 + unsigned(version.dwMinorVersion);
  unsigned file_ver = 0;
  if (!bIsWow64) {
    file_ver = GetKernelFileVersion();
  } else if (kernel_version_unredirected(&file_ver) != 0) {
    return -1;
  }
  // An unknown kernel version returns -1 rather than counting as a mismatch.
  if (file_ver == 0) {
    WriteSetupLog("Get Kernel File [ntoskrnl.exe] Version failed");
    return -1;
  }
  WriteSetupLog("file_ver=%u, api_ver=%u", file_ver, api_ver);
  return file_ver != api_ver ? 1 : 0;
}

// Each early return closes the device key explicitly so that its result can be logged.
bool CheckXenPCI() {
  KeyHolder device;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, XENPCI_REG, 0, KEY_READ, device.out());
  if (st != ERROR_SUCCESS) {
    WriteSetupLog("Open registry XENPCI_REG failed with %d", static_cast<int>(st));
    return false;
  }
  // Only the first instance is examined.
  char subKeyData[MAX_PATH] = {0};
  DWORD chars = MAX_PATH;
  // chars goes in as the buffer size, terminator included, and comes out as the name's length.
  st = RegEnumKeyExA(device.get(), 0, subKeyData, &chars, NULL, NULL, NULL, NULL);
  if (st != ERROR_SUCCESS) {
    LSTATUS closed = device.close();
    if (closed != ERROR_SUCCESS) WriteSetupLog("close registry  failed with %d", static_cast<int>(closed));
    WriteSetupLog("RegEnumKeyEx XENPCI_REG failed with %d", static_cast<int>(st));
    return false;
  }
  char subKeyPath[MAX_PATH];
  // A longer path is cut, and the cut path then fails to open.
  if (snprintf(subKeyPath, sizeof(subKeyPath), "%s\\%s", XENPCI_REG, subKeyData) >= int(sizeof(subKeyPath)))
    subKeyPath[sizeof(subKeyPath) - 1] = 0;
  KeyHolder instance;
  st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKeyPath, 0, KEY_READ, instance.out());
  if (st != ERROR_SUCCESS) {
    LSTATUS closed = device.close();
    if (closed != ERROR_SUCCESS) WriteSetupLog("close registry  failed with %d", static_cast<int>(closed));
    WriteSetupLog("Open subKeyPath XENPCI_REG failed with %d,subKeyData is %s", static_cast<int>(st), subKeyData);
    return false;
  }
  char classGuid[MAX_PATH], service[MAX_PATH];
  st = ReadRegistryText(instance.get(), "ClassGUID", classGuid);
  if (st != ERROR_SUCCESS) WriteSetupLog("Query ClassGUID registry value failed with %d", static_cast<int>(st));
  st = ReadRegistryText(instance.get(), "Service", service);
  if (st != ERROR_SUCCESS) WriteSetupLog("Query Service registry value failed with %d", static_cast<int>(st));
  // A missing value counts as not 0.
  DWORD ConfigFlagsData = 1, size = sizeof(ConfigFlagsData);
  // Only a 4-byte value fits; a larger one fails with ERROR_MORE_DATA.
  st = RegQueryValueExA(instance.get(), "ConfigFlags", NULL, NULL, reinterpret_cast<LPBYTE>(&ConfigFlagsData), &size);
  if (st != ERROR_SUCCESS) {
    WriteSetupLog("Query ConfigFlags registry value failed with %d", static_cast<int>(st));
    // A failed query may have written the buffer, so 1 is set again to make the check below fail.
    ConfigFlagsData = 1;
  }
  LSTATUS closed = instance.close();
  if (closed != ERROR_SUCCESS) WriteSetupLog("close registry  failed with %d", static_cast<int>(closed));
  closed = device.close();
  if (closed != ERROR_SUCCESS) WriteSetupLog("close registry  failed with %d", static_cast<int>(closed));
  // A ClassGUID or Service that failed to read is empty here and fails its test.
  if (_stricmp(classGuid, kSystemDeviceClass) != 0) {
    WriteSetupLog("Check XenPCI ClassGUID failed with %s value", classGuid);
    return false;
  }
  if (strcmp(service, "XenPCI") != 0) {
    WriteSetupLog("Check XenPCI Service failed with %s value.", service);
    return false;
  }
  if (ConfigFlagsData != 0) {
    WriteSetupLog("Check XenPCI ConfigFlagsData failed with %d value.", static_cast<int>(ConfigFlagsData));
    return false;
  }
  return true;
}
