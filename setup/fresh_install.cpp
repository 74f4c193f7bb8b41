/*
 * Finds the PV driver installer in the PVDriver folder beside Setup and starts it hidden, without
 * waiting for it. InstallPVDriver builds the folder path. FindExe picks the first matching .msi or
 * .exe and builds its command line. The process starters copy that line into a bounded buffer and
 * launch it. Failures are written to the setup log and returned as false.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "setup/fresh_install.h"
#include "setup/paths.h"
#include "common/hidden_process.h"
#include "common/win_holders.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"

namespace {

// Matches the 512-byte text of passed-on arguments; a longer command line is refused, not cut.
const size_t kCommandLineLimit = 512;

bool start_process(const char *commandLine, DWORD waitMs, bool *ended) {
  char line[kCommandLineLimit];
  int n = snprintf(line, sizeof(line), "%s", commandLine);
  PROCESS_INFORMATION pi;
  // A command line of 512 characters or more fails here, before anything starts.
  if (n < 0 || size_t(n) >= sizeof(line) || !StartHiddenProcessA(NULL, line, &pi)) {
    WriteSetupLog("invoke Exe File failed, ExePath=%s", commandLine);
    return false;
  }
  // Both handles close when the function returns, waited or not; the started process keeps
  // running.
  HandleHolder process(pi.hProcess), thread(pi.hThread);
  if (waitMs != 0) {
    DWORD r = WaitForSingleObject(process.get(), waitMs);
    // ended is true only if the process finished within waitMs; a timeout or a failed wait leaves
    // it false.
    if (ended) *ended = r == WAIT_OBJECT_0;
  }
  return true;
}

bool has_extension(const char *name, const char *ext) {
  size_t n = strlen(name), e = strlen(ext);
  // n > e means a name that is only the extension does not match; the comparison ignores case, so
  // SETUP.MSI matches.
  return n > e && _stricmp(name + n - e, ext) == 0;
}

}  // namespace

// FALSE means no wait, TRUE means wait without limit; true only says that the process started.
bool InvokeExeFile(const char *commandLine, BOOL wait) { return start_process(commandLine, wait ? INFINITE : 0, NULL); }

bool InvokeExeFileBounded(const char *commandLine, DWORD waitMs, bool *ended) {
  *ended = false;
  return start_process(commandLine, waitMs, ended);
}

bool FindExe(const char *folder_in, const char *arguments) {
  DWORD attributes = GetFileAttributesA(folder_in);
  // For a missing path or a plain file, false is returned with nothing logged.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  char folder[MAX_PATH];
  snprintf(folder, sizeof(folder), "%s", folder_in);
  strip_backslash(folder);
  char pattern[MAX_PATH];
  WIN32_FIND_DATAA entry;
  FindHolder find(join_path(pattern, folder, "*") ? FindFirstFileA(pattern, &entry) : INVALID_HANDLE_VALUE);
  if (!find.valid()) {
    WriteSetupLog("FindFirstFile INVALID_HANDLE_VALUE");
    return false;
  }
  bool first = true;
  do {
    // Only the very first entry of the listing is logged, and only if it is a file; a leading "."
    // or subfolder means nothing is logged.
    bool was_first = first;
    first = false;
    if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
    char strSrcFileName[MAX_PATH];
    if (!join_path(strSrcFileName, folder, entry.cFileName)) continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (was_first) WriteSetupLog("strSrcFileName[1] = %s", strSrcFileName);
    // The file's own name decides, never the folder it lies in.
    const char *name = entry.cFileName;
    bool msi = has_extension(name, ".msi");
    // A file qualifies when its name holds both pvdriver and osTag (case-sensitive) and ends in
    // .msi or .exe; the first one in listing order wins.
    if (!strstr(name, "pvdriver") || !strstr(name, osTag) || !(msi || has_extension(name, ".exe"))) continue;
    // The search handle is closed before the installer starts, so the folder listing is not held
    // while it runs.
    find.close();
    WriteSetupLog("strSrcFileName = %s", strSrcFileName);
    char commandLine[kCommandLineLimit];
    int n;
    if (msi) {
      // A package of the installer service is started by its own program.
      char system[MAX_PATH];
      // msiexec is named by its full path in the system folder, so PATH is not searched for it.
      UINT s = GetSystemDirectoryA(system, MAX_PATH);
      if (s == 0 || s >= MAX_PATH) {
        WriteSetupLog("GetSystemDirectory failed with %lu", static_cast<unsigned long>(GetLastError()));
        return false;
      }
      n = snprintf(commandLine, sizeof(commandLine), "\"%s\\msiexec.exe\" /i \"%s\" %s", system, strSrcFileName,
                   arguments);
    } else {
      n = snprintf(commandLine, sizeof(commandLine), "\"%s\" %s", strSrcFileName, arguments);
    }
    if (n < 0 || size_t(n) >= sizeof(commandLine)) {
      WriteSetupLog("The command line of %s is too long", strSrcFileName);
      return false;
    }
    // Not waited for: true means the installer started, not that it succeeded.
    return InvokeExeFile(commandLine, FALSE);
  } while (FindNextFileA(find.get(), &entry));
  // Also reached when the folder holds no matching file at all.
  WriteSetupLog("FindNextFile blResult is 0");
  return false;
}

bool InstallPVDriver(const char *arguments) {
  char own[MAX_PATH];
  if (!own_folder(own)) {
    WriteSetupLog("GetModuleFileName failed with %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  char SourcePath[512];
  // The PVDriver folder sits next to Setup's own executable.
  snprintf(SourcePath, sizeof(SourcePath), "%s\\PVDriver", own);
  WriteSetupLog("SourcePath = %s", SourcePath);
  if (!FindExe(SourcePath, arguments)) {
    WriteSetupLog("FindExe failed");
    return false;
  }
  return true;
}
