/*
 * The upgrade health check. do_watch_inspection waits for events on the inspection key and, for
 * "check" or "repair", runs do_heathcheck over a second connection. do_heathcheck fills items 1 to
 * 11 (0 good, 1 bad, 2 repaired, 3 for low disk) and tries repairs only in mode 1: the tray
 * program, the service, the drive letter and drive enablement. It then writes the items, joined by
 * colons, to inspect-result. Once g_trayRepaired is set, later runs report item 1 as 2 without
 * looking for the process.
 */
#include <windows.h>
#include <winsvc.h>

#include <io.h>
#include <stdio.h>
#include <string.h>

#include "common/free_space/free_space.h"
#include "common/win_holders.h"
#include "monitor/reports/report_writer.h"
#include "monitor/base/xs_string.h"
#include "monitor/base/logging.h"
#include "monitor/base/process_lookup.h"
#include "monitor/base/process_start.h"
#include "monitor/base/worker_thread.h"
#include "monitor/upgrade/dvd_check.h"
#include "monitor/upgrade/health_check.h"
#include "monitor/upgrade/install_folder.h"

namespace {

const char kInspectionKey[] = "control/zyr/upgrade/inspection";
const char kEnvironmentKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

bool exists(const char *path) { return _access(path, 0) == 0; }

// The system folder ("C:\Windows\System32" on a usual installation).
void system_folder(char *out) {
  UINT n = GetSystemDirectoryA(out, MAX_PATH);
  // The fallback is used when the call fails or the path would not fit.
  if (n == 0 || n >= MAX_PATH) snprintf(out, MAX_PATH, "%s", "C:\\Windows\\System32");
}

// "No exe <folder>\<name>." for the first program of the list that is missing: 1, else 0.
int first_missing_program(const char *function, const char *folder, const char *const *names, size_t count) {
  char path[MAX_PATH + 64];
  for (size_t i = 0; i < count; ++i) {
    snprintf(path, sizeof(path), "%s\\%s", folder, names[i]);
    if (!exists(path)) {
      WriteDebugLog(function, __LINE__, "No exe %s.", path);
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool g_trayRepaired = false;

BOOL CheckUpgradeTray() { return getProcessIdByName("QxZYRUpgrade.exe") != 0; }

BOOL RepairUpgradeTray() {
  char tray[MAX_PATH];
  SystemFiles held;
  if (!FindInstalledProgram(__func__, "QxZYRUpgrade.exe", tray, &held)) return FALSE;
  // Started directly by its full path: a path with "(x86)" survives no
  // second round of quote handling by cmd.exe.
  if (!RunProgramChecked(__func__, tray, "-i", kHealthProgramTimeoutMs, &held)) return FALSE;
  g_trayRepaired = true;
  return TRUE;
}

BOOL CheckUpgradeService() {
  ServiceHandleHolder scm(OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS));
  if (!scm.get()) return FALSE;
  ServiceHandleHolder service(OpenServiceA(scm.get(), "ZYRGrade", SERVICE_ALL_ACCESS));
  if (!service.get()) return FALSE;
  SERVICE_STATUS status;
  // Only SERVICE_RUNNING counts; a service that is still starting is reported as not running.
  return QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
}

int GetSysRoot(char *root) {
  KeyHolder key;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE, key.out());
  if (st != ERROR_SUCCESS) {
    WriteDebugLog("CheckPath", __LINE__, "Open reg failed when CheckPath. FailPath=%s, errno=%d.", kCurrentVersionKey,
                  static_cast<int>(st));
    return 1;
  }
  char value[256] = {0};
  DWORD size = sizeof(value) - 1;
  if (RegQueryValueExA(key.get(), "SystemRoot", NULL, NULL, reinterpret_cast<BYTE *>(value), &size) != ERROR_SUCCESS)
    return 1;
  // The first 29 characters.
  value[29] = '\0';
  // root must hold 30 bytes: a SystemRoot longer than 29 characters is cut to 29 plus a NUL.
  memcpy(root, value, 30);
  return 0;
}

// Returns which form matched (1 to 3), or 0 for none. An entry matches either the literal variable
// form or the root-expanded form, ignoring case. For root "C:\Windows", the entry
// "c:\windows\SYSTEM32" gives 2.
int CheckPathItem(const char *entry, const char *root) {
  struct Form {
    const char *variable;
    const char *suffix;
    const char *label;
  } forms[] = {
      {"%SystemRoot%", "", "PATH1=%s\n"},
      {"%SystemRoot%\\system32", "\\system32", "PATH2=%s\n"},
      {"%SystemRoot%\\System32\\Wbem", "\\System32\\Wbem", "PATH3=%s\n"},
  };
  for (int i = 0; i < 3; ++i) {
    char rooted[50];
    // 50 bytes hold the longest root (29 characters) plus "\System32\Wbem" (14 characters).
    if (snprintf(rooted, sizeof(rooted), "%s%s", root, forms[i].suffix) < 0) rooted[0] = '\0';
    if (_stricmp(entry, forms[i].variable) == 0 || _stricmp(entry, rooted) == 0) {
      printf(forms[i].label, forms[i].variable);
      return i + 1;
    }
  }
  return 0;
}

int CheckPath() {
  KeyHolder key;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_QUERY_VALUE, key.out());
  if (st != ERROR_SUCCESS) {
    GW_LOG("Open reg failed when CheckPath. FailPath=%s, errno=%d.", kEnvironmentKey, static_cast<int>(st));
    return 1;
  }
  char path[2048] = {0};
  DWORD size = sizeof(path) - 1;
  DWORD type = 0;
  st = RegQueryValueExA(key.get(), "PATH", NULL, &type, reinterpret_cast<BYTE *>(path), &size);
  if (st != ERROR_SUCCESS) {
    GW_LOG("There is no PATH key, errno=%d", static_cast<int>(st));
    return 1;
  }
  if (type != REG_EXPAND_SZ) {
    GW_LOG("The Path is not REG_EXPAND_SZ type, dwtype=%ul.", static_cast<unsigned>(type));
    return 1;
  }
  char root[30] = {0};
  if (GetSysRoot(root) != 0) {
    GW_LOG("Get the SystemRoot error, set default value.");
    snprintf(root, sizeof(root), "%s", "C:\\Windows");
  }
  int count[4] = {0, 0, 0, 0};
  // The entries are split on ';' in place. Empty entries, as in ";;", are skipped, and count[0]
  // collects the entries that match no form.
  for (char *entry = path; *entry;) {
    char *end = strchr(entry, ';');
    if (end) *end = '\0';
    if (*entry) ++count[CheckPathItem(entry, root)];
    if (!end) break;
    entry = end + 1;
  }
  // Each of the three forms must appear at least once; duplicates do no harm.
  if (count[1] && count[2] && count[3]) return 0;
  GW_LOG("The Path value error, Comp[0]=%d, Comp[1]=%d, Comp[2]=%d.", count[0], count[1], count[2]);
  return 1;
}

int CheckPvInstallFile() {
  const char *folder = NULL;
  for (const char *f : kInstallFolders)
    if (exists(f)) {
      folder = f;
      break;
    }
  if (!folder) {
    GW_LOG("Unknow system.");
    return 1;
  }
  char path[MAX_PATH];
  static const char *const kFolders[] = {"drivers", "temp", "bin"};
  for (const char *sub : kFolders) {
    snprintf(path, sizeof(path), "%s\\%s", folder, sub);
    if (!exists(path)) {
      GW_LOG("No directory %s.", path);
      return 1;
    }
  }
  char bin[MAX_PATH];
  snprintf(bin, sizeof(bin), "%s\\bin", folder);
  static const char *const kPrograms[] = {"QxZYRUpgrade.exe", "guestwatch.exe", "ZYRUpgradeService.exe", "devcon.exe",
                                          "DPInst.exe"};
  return first_missing_program(__func__, bin, kPrograms, sizeof(kPrograms) / sizeof(kPrograms[0]));
}

BOOL IsWindowsNT5() {
  OSVERSIONINFOEXA ex;
  memset(&ex, 0, sizeof(ex));
  ex.dwOSVersionInfoSize = sizeof(ex);
  // The extended size is tried first. If the call refuses it, the call is repeated with the basic
  // structure size.
  OSVERSIONINFOA &basic = reinterpret_cast<OSVERSIONINFOA &>(ex);
  if (!GetVersionExA(&basic)) {
    memset(&ex, 0, sizeof(ex));
    basic.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(&basic)) return FALSE;
  }
  // Version 5.0 to 5.2 of NT covers Windows 2000, XP and Server 2003; on these gpscript.exe is not
  // required.
  return basic.dwPlatformId == VER_PLATFORM_WIN32_NT && basic.dwMajorVersion == 5 && basic.dwMinorVersion <= 2;
}

int CheckUpdateGroupPolicy() {
  char system[MAX_PATH];
  system_folder(system);
  static const char *const kWinlogon[] = {"winlogon.exe"};
  static const char *const kGpscript[] = {"gpscript.exe"};
  if (first_missing_program(__func__, system, kWinlogon, 1)) return 1;
  if (!IsWindowsNT5() && first_missing_program(__func__, system, kGpscript, 1)) return 1;
  KeyHolder key;
  // Only the key's presence is checked; none of its values are read.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\"
                    "{42B5FAAE-6536-11D2-AE5A-0000F87571E3}",
                    0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
    return 1;
  return 0;
}

int CheckUpdateCmd() {
  char system[MAX_PATH];
  system_folder(system);
  static const char *const kPrograms[] = {"cmd.exe",     "xcopy.exe", "ping.exe",    "attrib.exe",
                                          "fc.exe",      "find.exe",  "findstr.exe", "taskkill.exe",
                                          "cscript.exe", "sc.exe",    "regsvr32.exe"};
  return first_missing_program(__func__, system, kPrograms, sizeof(kPrograms) / sizeof(kPrograms[0]));
}

void do_heathcheck(xenbus_handle h, int mode, char *result) {
  GW_LOG("Enter do_heathcheck.");
  char drive[kCdromNameSize];
  GetCdromSymbolName(drive);
  const bool cdrom_error = strstr(drive, "cdrom-error") != NULL;
  const bool reg_error = strstr(drive, "reg-error") != NULL;

  // Index 0 is never reported, so item numbers match their indices.
  int item[12] = {0};
  if (g_trayRepaired) item[1] = 2;
  else if (CheckUpgradeTray()) item[1] = 0;
  else if (mode == 1) item[1] = RepairUpgradeTray() ? 2 : 1;
  else item[1] = 1;

  // Mode 0 only reports. Otherwise "net start ZYRGrade" is run, then after a one-second pause the
  // service is checked again.
  if (CheckUpgradeService()) item[2] = 0;
  else if (mode == 0) item[2] = 1;
  else {
    char net[MAX_PATH];
    if (SystemProgramPath("net.exe", net) &&
        RunProgramChecked(__func__, net, "start ZYRGrade", kHealthProgramTimeoutMs)) {
      Sleep(1000);
      item[2] = CheckUpgradeService() ? 0 : 1;
    } else {
      item[2] = 1;
    }
  }

  if (cdrom_error) item[3] = mode == 1 ? (AllocateCdromLetter() ? 0 : 1) : 1;
  else item[3] = reg_error ? 1 : 0;

  // GetDriveTypeA is asked only when the name is a real drive and not an error text.
  if (reg_error) item[4] = 1;
  else if (!cdrom_error && GetDriveTypeA(drive) == DRIVE_CDROM) item[4] = 0;
  else item[4] = mode == 1 ? (EnableCdrom() ? 0 : 1) : 1;

  item[5] = CheckGroupPolicy(mode);
  // When the drive reports no size, the copy test is skipped and item 7 is 0.
  item[7] = CheckISOSize(drive) == 0 ? TestISOCopy(drive) : 0;
  // Under 100 MB free gives 3.
  item[6] = GetFreeSpaceMB() < 100.0 ? 3 : 0;
  item[8] = CheckPath();
  item[9] = CheckPvInstallFile();
  item[10] = CheckUpdateGroupPolicy();
  item[11] = CheckUpdateCmd();

  char text[260];
  // Eleven numbers in item order, such as "0:0:0:0:0:0:0:0:0:0:0".
  snprintf(text, sizeof(text), "%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d", item[1], item[2], item[3], item[4], item[5], item[6],
           item[7], item[8], item[9], item[10], item[11]);
  WriteReportKey(h, "control/zyr/upgrade/inspect-result", text);
  // result must hold at least 260 bytes.
  if (result) snprintf(result, 260, "%s", text);
}

unsigned __stdcall do_watch_inspection(void *arg) {
  xenbus_handle watch = static_cast<xenbus_handle>(arg);
  // Reads and writes go over their own connection, because the watch connection is held by the
  // event wait.
  xenbus_handle request = open_xenbus_device();
  if (request == INVALID_HANDLE_VALUE) {
    printf("heathcheck open xenstore fail~!\n");
    EndMonitorProcess();
  }
  char event[XS_MSG_SIZE];
  for (;;) {
    memset(event, 0, sizeof(event));
    // A nonzero result from the wait ends the loop, and both connections are then closed.
    if (xb_wait_event(watch, event) != 0) break;
    // Events for other paths are skipped. Any event path that contains the key text passes this
    // test.
    if (!strstr(event, kInspectionKey)) continue;
    XsString value(xb_read(request, kInspectionKey));
    // Any other value of the key starts nothing.
    if (value.is("check")) do_heathcheck(request, 0);
    else if (value.is("repair")) do_heathcheck(request, 1);
  }
  CloseHandle(watch);
  CloseHandle(request);
  return 0;
}
