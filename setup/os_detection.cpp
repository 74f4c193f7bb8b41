/*
 * Maps the registry ProductName of the running Windows to the OS tag and upgrade directory Setup
 * uses. LookupOS walks kOsTable in order and takes the first row whose text occurs in the name and
 * whose R2 rule fits, picking 64- or 32-bit strings by is64. GetOSVersion supplies the name and
 * bIsWow64, writes osTag and the caller's buffer, and lets a row's flag only clear
 * upgradeSupported.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/install_state/registry_text.h"
#include "common/win_holders.h"
#include "setup/os_detection.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"

namespace {

// kAnyR2 ignores "R2"; the other two let one year take two rows, one for names with "R2" and one
// without.
enum R2Rule { kAnyR2, kWithR2, kWithoutR2 };

// Tested in order, each a case-sensitive substring test of the product name:
// "7" before the server years and "8" after "2008", so that "Windows 8.1"
// takes the Windows 8 row and no server name reaches rows 3 or 7.
struct OsRow {
  const char *contains;
  R2Rule r2;
  const char *tag64, *tag32, *dir64, *dir32;
  BOOL upgrade;
};
// Rows whose 32-bit strings repeat the 64-bit ones, such as 2012 and 2019, give the same tag and
// directory whatever is64 is.
const OsRow kOsTable[] = {
    {"2000", kAnyR2, "win2000-32bit", "win2000-32bit", "windows 2000_32", "windows 2000_32", FALSE},
    {"XP", kAnyR2, "winXP-32bit", "winXP-32bit", "windows xp_32", "windows xp_32", TRUE},
    {"7", kAnyR2, "win7-64bit", "win7-32bit", "windows 7_64", "windows 7_32", TRUE},
    {"2003", kAnyR2, "win2003-64bit", "win2003-32bit", "windows 2003_64", "windows 2003_32", TRUE},
    {"2008", kWithoutR2, "winVista2008-64bit", "winVista2008-32bit", "windows Vista2008_64", "windows Vista2008_32",
     TRUE},
    {"2008", kWithR2, "win2008R2-64bit", "win2008R2-64bit", "windows Vista2008_64\\windows 2008_R2_64",
     "windows Vista2008_64\\windows 2008_R2_64", TRUE},
    {"8", kAnyR2, "win8-64bit", "win8-32bit", "windows 8_64", "windows 8_32", TRUE},
    {"2012", kWithoutR2, "win2012-64bit", "win2012-64bit", "windows 2012_64", "windows 2012_64", TRUE},
    {"2012", kWithR2, "win2012R2-64bit", "win2012R2-64bit", "windows 2012_R2_64", "windows 2012_R2_64", TRUE},
    {"10", kAnyR2, "win10-64bit", "win10-32bit", "windows 10_64", "windows 10_32", TRUE},
    {"2016", kAnyR2, "win2016-64bit", "win2016-64bit", "windows 2016_64", "windows 2016_64", TRUE},
    {"2019", kAnyR2, "win2019-64bit", "win2019-64bit", "windows 2019_64", "windows 2019_64", TRUE},
};

}  // namespace

bool LookupOS(const char *productName, BOOL is64, char *tag, char *dir, BOOL *supported) {
  for (const OsRow &row : kOsTable) {
    if (!strstr(productName, row.contains)) continue;
    // Tested on the whole name: "Windows Server 2008 R2 Enterprise" skips the kWithoutR2 "2008"
    // row and takes the kWithR2 one.
    bool r2 = strstr(productName, "R2") != NULL;
    if ((row.r2 == kWithR2 && !r2) || (row.r2 == kWithoutR2 && r2)) continue;
    snprintf(tag, 512, "%s", is64 ? row.tag64 : row.tag32);
    snprintf(dir, 512, "%s", is64 ? row.dir64 : row.dir32);
    *supported = row.upgrade;
    return true;
  }
  // No row matched; tag, dir and supported are left as they were.
  return false;
}

bool GetOSVersion(char *osDir) {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, key.out()) !=
      ERROR_SUCCESS) {
    WriteSetupLog("open registry [CurrentVersion] failed");
    return false;
  }
  char productName[MAX_PATH];
  if (ReadRegistryText(key.get(), "ProductName", productName) != ERROR_SUCCESS) {
    WriteSetupLog("Query registry [ProductName] failed");
    return false;
  }
  if (key.close() != ERROR_SUCCESS) {
    WriteSetupLog("close registry failed");
    return false;
  }
  BOOL supported = TRUE;
  // bIsWow64 must already be decided, since it picks the 64-bit strings.
  if (!LookupOS(productName, bIsWow64, osTag, osDir, &supported)) {
    WriteSetupLog("Don't support this system. OS is %s, bIsWow64=%d", productName, bIsWow64 ? 1 : 0);
    return false;
  }
  if (!supported) upgradeSupported = FALSE;
  WriteSetupLog("[upgrade] system is %s", osTag);
  return true;
}
