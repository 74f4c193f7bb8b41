/*
 * Reports the driver's installed version and a staged upgrade's version to the two version keys.
 * The installed version comes from the install-state registry key through ReadInstalledVersion. It
 * falls back to the package's bin\version.ini under the Program Files folder when the key is
 * absent or lacks the value. The staged version is the first line of
 * tools_upgrade\pvdriver_version.ini. Both files go through read_first_line, which strips every
 * whitespace character.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/install_state/install_state.h"
#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/reports/driver_version.h"

namespace {

// Number of characters skipped on version.ini's line before the version numbers begin.
const size_t kVersionPrefix = 16;

// The first line of `file` under the Program Files folder, with the
// whitespace filter applied; empty when there is none (logged as the caller's).
bool read_first_line(const char *function, const char *file, const char *open_failed, const char *read_failed,
                     char *line) {
  // `line` must hold MAX_PATH bytes. It is cleared first so that every failure leaves it empty.
  memset(line, 0, MAX_PATH);
  char folder[MAX_PATH] = {0};
  if (!GetProgramPath(folder)) {
    WriteDebugLog(function, __LINE__, "GetProgramPath can not get the program path!");
    return false;
  }
  char path[MAX_PATH];
  snprintf(path, sizeof(path), "%s%s", folder, file);
  FILE *f = fopen(path, "rt");
  if (!f) {
    WriteDebugLog(function, __LINE__, "%s", open_failed);
    return false;
  }
  // Only the first line is read; a longer line is cut at MAX_PATH - 1 characters.
  if (!fgets(line, MAX_PATH, f)) {
    fclose(f);
    memset(line, 0, MAX_PATH);
    WriteDebugLog(function, __LINE__, "%s", read_failed);
    return false;
  }
  StripWhitespace(line);
  fclose(f);
  // A line holding only whitespace counts as missing.
  if (!line[0]) {
    WriteDebugLog(function, __LINE__, "Buf null line.");
    return false;
  }
  return true;
}

// The installed version from version.ini, or "error".
void version_from_file(char *version) {
  GetPVDriverVersionFile(version);
  if (version[0]) WriteDebugLog("SetPvDriverVer", __LINE__, "fgets pv version is %s.", version);
  else snprintf(version, MAX_PATH, "%s", "error");
}

}  // namespace

char *StripWhitespace(char *text) {
  // Compacts the text in place; for example, " 1.2 \r\n" becomes "1.2".
  if (!text || !*text) return text;
  char *out = text;
  for (const char *in = text; *in; ++in)
    if (*in != ' ' && *in != '\t' && *in != '\n' && *in != '\r') *out++ = *in;
  *out = '\0';
  return text;
}

void SetUpgradeIniVersion(char *out) {
  read_first_line("SetUpgradeIniVersion", "\\tools_upgrade\\pvdriver_version.ini", "Failed to open cstrCurVersion.",
                  "fgets curResultBuf is null.", out);
}

void GetPVDriverVersionFile(char *out) {
  char line[MAX_PATH];
  if (!read_first_line("GetPVDriverVersionFile", "\\Hollinpack\\bin\\version.ini", "Failed to open version.ini file.",
                       "fgets pv version is null.", line))
    return;
  // A line of 16 characters or fewer holds no version, and `out` is left untouched.
  if (strlen(line) <= kVersionPrefix) return;
  char work[MAX_PATH];
  snprintf(work, sizeof(work), "%.243s", line + kVersionPrefix);
  // Split at dots as strtok does (empty pieces are skipped), keeping at most
  // four pieces; strtok_s itself is missing from Server 2003's C runtime.
  const char *pieces[4] = {"", "", "", ""};
  int count = 0;
  for (char *p = work; *p && count < 4;) {
    while (*p == '.') ++p;
    if (!*p) break;
    pieces[count++] = p;
    while (*p && *p != '.') ++p;
    if (*p) *p++ = '\0';
  }
  snprintf(out, MAX_PATH, "2.%s.%s.%s", pieces[0], pieces[1], pieces[2]);
}

void SetPvDriverVer(xenbus_handle h) {
  char upgrade[MAX_PATH] = {0};
  // The upgrade key is written only when a staged version was read.
  SetUpgradeIniVersion(upgrade);
  if (upgrade[0]) xb_write(h, "control/zyr/upgrade/version/pvdriver", upgrade);

  char version[MAX_PATH] = {0};
  KeyHolder key;
  // Without the install-state key, the file's version is used, or "error". A key lacking the value
  // takes the same path through version_from_file. Any other read result keeps what
  // ReadInstalledVersion left in `version`.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    GetPVDriverVersionFile(version);
    WriteDebugLog("SetPvDriverVer", __LINE__, "fgets pv version is %s.", version);
    if (!version[0]) snprintf(version, sizeof(version), "%s", "error");
  } else if (ReadInstalledVersion(key.get(), version) == ERROR_FILE_NOT_FOUND) {
    version_from_file(version);
  }
  xb_write(h, "control/zyr/pvdriver-version", version);
}
