#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/policy_script/policy_script.h"
#include "common/protected_path/staging_root.h"

const char kShutdownScript[] = "C:\\zyrtools_temp\\pvdriver\\shutdown.bat";

namespace {

// A value of the policy files is read into this many bytes.
const size_t kIniValue = 1024;

__attribute__((format(printf, 2, 3))) void log_line(PolicyLog log, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  log(line);
}

bool join(char *out, const char *folder, const char *name) {
  int n = snprintf(out, MAX_PATH, "%s\\%s", folder, name);
  return n > 0 && n < MAX_PATH;
}

// Why the registration is no longer Setup's: its script is known to be gone
// (any other answer of the file system counts as present, so that a live
// registration is never dropped), or it lies elsewhere than in the root Setup
// made, held by the folder rule: in a folder made at the root's name after
// an administrator deleted Setup's, or in Setup's root where others may since
// move it aside and put their own at its name. NULL while it is Setup's.
const char *not_setups_script() {
  if (GetFileAttributesA(kShutdownScript) == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "the script is gone" : NULL;
  }
  HANDLE root = HoldSetupsStagingRoot();
  if (root == INVALID_HANDLE_VALUE) return "the script is not in the protected root Setup made";
  CloseHandle(root);
  return NULL;
}

// A missing Parameters key reads as this text, which no value holds.
const char kMissing[] = "\x01";

// Entry n of [Shutdown]: its command (empty when the number is free) and its
// parameters (kMissing when it has none). False when a value of an entry
// fills its buffer and may have been cut, since moving it would change it.
bool read_entry(int n, const char *scriptsIni, char (&cmdLine)[kIniValue], char (&parameters)[kIniValue]) {
  char key[32];
  snprintf(key, sizeof(key), "%d%s", n, "CmdLine");
  DWORD cmdLength = GetPrivateProfileStringA("Shutdown", key, "", cmdLine, kIniValue, scriptsIni);
  snprintf(key, sizeof(key), "%d%s", n, "Parameters");
  DWORD parametersLength = GetPrivateProfileStringA("Shutdown", key, kMissing, parameters, kIniValue, scriptsIni);
  return cmdLength < kIniValue - 1 && (!cmdLine[0] || parametersLength < kIniValue - 1);
}

// Writes entry n, or deletes it when cmdLine is NULL.
bool write_entry(int n, const char *cmdLine, const char *parameters, const char *scriptsIni, PolicyLog log) {
  char key[32];
  snprintf(key, sizeof(key), "%d%s", n, "CmdLine");
  if (!WritePolicyValue("Shutdown", key, cmdLine, scriptsIni, log)) return false;
  snprintf(key, sizeof(key), "%d%s", n, "Parameters");
  bool has = cmdLine && strcmp(parameters, kMissing) != 0;
  return WritePolicyValue("Shutdown", key, has ? parameters : NULL, scriptsIni, log);
}

}  // namespace

bool PolicyFilePaths(char *scriptsIni, char *gptIni, PolicyLog log) {
  char system[MAX_PATH];
  UINT s = GetSystemDirectoryA(system, MAX_PATH);
  if (s == 0 || s >= MAX_PATH || !join(scriptsIni, system, "GroupPolicy\\Machine\\Scripts\\scripts.ini") ||
      !join(gptIni, system, "GroupPolicy\\gpt.ini")) {
    log_line(log, "GetSystemDirectory Failed");
    return false;
  }
  return true;
}

bool WritePolicyValue(const char *section, const char *key, const char *value, const char *file, PolicyLog log) {
  if (WritePrivateProfileStringA(section, key, value, file)) return true;
  log_line(log, "Write %s of %s failed, ErrorCode %lu", key, file, static_cast<unsigned long>(GetLastError()));
  return false;
}

bool RaisePolicyVersion(const char *gptIni, PolicyLog log) {
  char value[kIniValue], text[32];
  GetPrivateProfileStringA("General", "Version", "", value, sizeof(value), gptIni);
  unsigned long version = value[0] ? strtoul(value, NULL, 10) + 1 : 1;
  snprintf(text, sizeof(text), "%lu", version);
  return WritePolicyValue("General", "Version", text, gptIni, log);
}

int RemoveShutdownScript(PolicyLog log, const char *why) {
  char scriptsIni[MAX_PATH], gptIni[MAX_PATH];
  if (!PolicyFilePaths(scriptsIni, gptIni, log)) return -1;
  if (GetFileAttributesA(scriptsIni) == INVALID_FILE_ATTRIBUTES) return 0;
  // The run Windows executes ends at the first free number; every value in
  // it is checked whole before anything is written.
  char cmdLine[kIniValue], parameters[kIniValue];
  int end = 0, first = -1, ours = 0;
  for (;; ++end) {
    if (!read_entry(end, scriptsIni, cmdLine, parameters)) {
      log_line(log, "Shutdown script %d is too long to move, %s left as it is", end, scriptsIni);
      return -1;
    }
    if (!cmdLine[0]) break;
    if (strcmp(cmdLine, kShutdownScript) != 0) continue;
    if (first < 0) first = end;
    ++ours;
  }
  if (first < 0) return 0;
  // Each later entry moves down over ours; an entry is written at its new
  // number before its old number is reused or deleted, so a failed write may
  // leave a script listed twice but never loses one.
  int to = first;
  for (int from = first; from < end; ++from) {
    if (!read_entry(from, scriptsIni, cmdLine, parameters)) return -1;
    if (strcmp(cmdLine, kShutdownScript) == 0) continue;
    if (!write_entry(to++, cmdLine, parameters, scriptsIni, log)) return -1;
  }
  for (int n = end - ours; n < end; ++n)
    if (!write_entry(n, NULL, NULL, scriptsIni, log)) return -1;
  if (!RaisePolicyVersion(gptIni, log)) return -1;
  log_line(log, "Removed the shutdown script entry of %s: %s", kShutdownScript, why);
  return 1;
}

int RemoveGoneShutdownScript(PolicyLog log) {
  const char *why = not_setups_script();
  return why ? RemoveShutdownScript(log, why) : 0;
}
