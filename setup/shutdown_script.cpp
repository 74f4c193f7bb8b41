#include <windows.h>
#include <dbghelp.h>
#include <userenv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "setup/fresh_install.h"
#include "common/win_holders.h"
#include "setup/paths.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"
#include "setup/shutdown_script.h"

const char kShutdownScript[] = "C:\\zyrtools_temp\\pvdriver\\shutdown.bat";
const DWORD kGpupdateWaitMs = 10 * 60 * 1000;

namespace {

const char kScriptsExtension[] = "[{42B5FAAE-6536-11D2-AE5A-0000F87571E3}{40B6664F-4972-11D1-A7CA-0000F87571E3}]";
const size_t kIniValue = 1024;

typedef BOOL(WINAPI *Wow64Disable_fn)(PVOID *);
typedef BOOL(WINAPI *Wow64Revert_fn)(PVOID);

template <class F>
F lookup(HMODULE module, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

// Restores the thread's redirection state on every path out of the work.
class RedirectionOff {
 public:
  RedirectionOff(Wow64Revert_fn revert, PVOID old) : revert_(revert), old_(old) {}
  ~RedirectionOff() { revert_(old_); }
  RedirectionOff(const RedirectionOff &) = delete;
  RedirectionOff &operator=(const RedirectionOff &) = delete;

 private:
  Wow64Revert_fn revert_;
  PVOID old_;
};

// Runs the work with WOW64 file-system redirection off on 64-bit Windows and
// restores it on every path; false, without the work, when it cannot be
// switched off.
bool redirection_off(bool (*work)(), const char *failed64) {
  HMODULE loaded = LoadLibraryA("C:\\Windows\\System32\\Kernel32.dll");
  if (!loaded) loaded = LoadLibraryA("Kernel32.dll");
  if (!loaded) {
    WriteSetupLog("[upgrade] Load kernel32.dll for Wow64Redirection Failed, ErrorCode %lu",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  LibraryHolder kernel(loaded);
  Wow64Disable_fn disable = lookup<Wow64Disable_fn>(kernel.get(), "Wow64DisableWow64FsRedirection");
  Wow64Revert_fn revert = lookup<Wow64Revert_fn>(kernel.get(), "Wow64RevertWow64FsRedirection");
  if (!disable || !revert) {
    WriteSetupLog("[upgrade] Get Function for Wow64Redirection Failed, ErrorCode %lu",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  PVOID old = NULL;
  if (!disable(&old)) return false;
  bool ok;
  {
    RedirectionOff restore(revert, old);
    ok = work();
  }
  if (!ok && failed64) WriteSetupLog("%s", failed64);
  return ok;
}

bool without_redirection(bool (*work)(), const char *failed32, const char *failed64) {
  if (!SetEnvironmentVariableA("PROCESSOR_ARCHITECTURE", bIsWow64 ? "amd64" : "x86")) return false;
  if (!bIsWow64) {
    bool ok = work();
    if (!ok && failed32) WriteSetupLog("%s", failed32);
    return ok;
  }
  return redirection_off(work, failed64);
}

bool run_script() {
  char commandLine[MAX_PATH + 2];
  snprintf(commandLine, sizeof(commandLine), "\"%s\"", kShutdownScript);
  return InvokeExeFile(commandLine, TRUE);
}

bool exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool write_ini(const char *section, const char *key, const char *value, const char *file) {
  if (WritePrivateProfileStringA(section, key, value, file)) return true;
  WriteSetupLog("[upgrade] Write %s of %s failed, ErrorCode %lu", key, file, static_cast<unsigned long>(GetLastError()));
  return false;
}

// Adds the tools' entry under [Shutdown] at the first free number, unless an
// earlier number holds the script already.
bool register_script(const char *scriptsIni) {
  for (int n = 0;; ++n) {
    char key[32], value[kIniValue];
    snprintf(key, sizeof(key), "%d%s", n, "CmdLine");
    GetPrivateProfileStringA("Shutdown", key, "", value, sizeof(value), scriptsIni);
    if (strcmp(value, kShutdownScript) == 0) return true;
    if (value[0]) continue;
    if (!write_ini("Shutdown", key, kShutdownScript, scriptsIni)) return false;
    snprintf(key, sizeof(key), "%d%s", n, "Parameters");
    return write_ini("Shutdown", key, "", scriptsIni);
  }
}

// Raises the policy version, so that Windows reads the policy files again.
bool raise_version(const char *gptIni) {
  char value[kIniValue], text[32];
  GetPrivateProfileStringA("General", "Version", "", value, sizeof(value), gptIni);
  unsigned long version = value[0] ? strtoul(value, NULL, 10) + 1 : 1;
  snprintf(text, sizeof(text), "%lu", version);
  return write_ini("General", "Version", text, gptIni);
}

// Raises the policy version and names the scripts extension, so that Windows
// treats the local machine policy as changed.
bool update_gpt(const char *gptIni) {
  if (!raise_version(gptIni)) return false;
  char value[kIniValue], text[kIniValue];
  if (!write_ini("General", "gPCFunctionalityVersion", "2", gptIni)) return false;
  DWORD got = GetPrivateProfileStringA("General", "gPCMachineExtensionNames", "", value, sizeof(value), gptIni);
  // A list longer than a value holds would come back cut: leave it as it is.
  if (got >= sizeof(value) - 1) return true;
  if (!value[0]) {
    snprintf(text, sizeof(text), "%s", kScriptsExtension);
  } else if (strstr(value, kScriptsExtension) || strlen(value) + strlen(kScriptsExtension) > kIniValue - 1) {
    snprintf(text, sizeof(text), "%s", value);
  } else {
    size_t len = strlen(value);
    memcpy(text, value, len);
    memcpy(text + len, kScriptsExtension, sizeof(kScriptsExtension));
  }
  return write_ini("General", "gPCMachineExtensionNames", text, gptIni);
}

// Whether the staged script is known to be gone; any other answer of the
// file system counts as present, so that a live registration is never dropped.
bool script_gone() {
  if (GetFileAttributesA(kShutdownScript) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

struct ScriptEntry {
  std::string cmdLine, parameters;
  bool hasParameters;
};

bool write_entry(int n, const ScriptEntry *entry, const char *scriptsIni) {
  char key[32];
  snprintf(key, sizeof(key), "%d%s", n, "CmdLine");
  if (!write_ini("Shutdown", key, entry ? entry->cmdLine.c_str() : NULL, scriptsIni)) return false;
  snprintf(key, sizeof(key), "%d%s", n, "Parameters");
  const char *parameters = entry && entry->hasParameters ? entry->parameters.c_str() : NULL;
  return write_ini("Shutdown", key, parameters, scriptsIni);
}

// Takes the tools' entries out of [Shutdown] once the script is gone. Windows
// runs the entries from 0 up to the first empty number, so the entries after
// the first of ours move down, in their order, and the numbers left over at
// the end are deleted: the same scripts run in the same order, ours left out.
// Entries beyond the first empty number never ran and stay as they are.
bool remove_gone_script() {
  if (!script_gone()) return true;
  char system[MAX_PATH], scriptsIni[MAX_PATH], gptIni[MAX_PATH];
  UINT s = GetSystemDirectoryA(system, MAX_PATH);
  if (s == 0 || s >= MAX_PATH || !join_path(scriptsIni, system, "GroupPolicy\\Machine\\Scripts\\scripts.ini") ||
      !join_path(gptIni, system, "GroupPolicy\\gpt.ini")) {
    WriteSetupLog("[upgrade] GetSystemDirectory Failed");
    return false;
  }
  if (!exists(scriptsIni)) return true;
  // A missing Parameters key reads as this text, which no value holds.
  static const char kMissing[] = "\x01";
  std::vector<ScriptEntry> run;
  for (int n = 0;; ++n) {
    char key[32], cmdLine[kIniValue], parameters[kIniValue];
    snprintf(key, sizeof(key), "%d%s", n, "CmdLine");
    DWORD cmdLength = GetPrivateProfileStringA("Shutdown", key, "", cmdLine, sizeof(cmdLine), scriptsIni);
    if (!cmdLine[0]) break;
    snprintf(key, sizeof(key), "%d%s", n, "Parameters");
    DWORD parametersLength =
        GetPrivateProfileStringA("Shutdown", key, kMissing, parameters, sizeof(parameters), scriptsIni);
    // A value that fills the buffer may have been cut; moving it would change it.
    if (cmdLength >= sizeof(cmdLine) - 1 || parametersLength >= sizeof(parameters) - 1) {
      WriteSetupLog("[upgrade] Shutdown script %d is too long to move, %s left as it is", n, scriptsIni);
      return false;
    }
    ScriptEntry entry = {cmdLine, parameters, strcmp(parameters, kMissing) != 0};
    run.push_back(entry);
  }
  std::vector<ScriptEntry> kept;
  size_t first = run.size();
  for (size_t i = 0; i < run.size(); ++i) {
    if (run[i].cmdLine != kShutdownScript) kept.push_back(run[i]);
    else if (first == run.size()) first = i;
  }
  if (first == run.size()) return true;
  // Moved entries are written before the old numbers go, so a failed write
  // may leave a script listed twice but never loses one.
  for (size_t n = first; n < kept.size(); ++n)
    if (!write_entry(static_cast<int>(n), &kept[n], scriptsIni)) return false;
  for (size_t n = kept.size(); n < run.size(); ++n)
    if (!write_entry(static_cast<int>(n), NULL, scriptsIni)) return false;
  if (!raise_version(gptIni)) return false;
  WriteSetupLog("[upgrade] Removed the shutdown script entry of %s: the script is gone", kShutdownScript);
  RefreshPolicy(TRUE);
  return true;
}

}  // namespace

int MakeDirectoryTree(const char *path) {
  if (exists(path)) return 0;
  size_t len = strlen(path);
  size_t cut = len > 1 ? len - 1 : 0;
  while (cut > 0 && path[cut - 1] != '\\') --cut;
  if (cut > 0 && cut < MAX_PATH) {
    char parent[MAX_PATH];
    memcpy(parent, path, cut);
    parent[cut] = 0;
    if (!exists(parent)) MakeDirectoryTree(parent);
  }
  return CreateDirectoryA(path, NULL) ? 0 : -1;
}

bool AddGpoScript() {
  char system[MAX_PATH];
  UINT s = GetSystemDirectoryA(system, MAX_PATH);
  if (s == 0 || s >= MAX_PATH) {
    WriteSetupLog("[upgrade] GetSystemDirectory Failed");
    return false;
  }
  OSVERSIONINFOEXA version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version))) {
    WriteSetupLog("[upgrade] GetVersionEx Failed");
    return false;
  }
  bool win8 = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 6 &&
              version.dwMinorVersion == 2;
  char scriptsDir[MAX_PATH], scriptsIni[MAX_PATH], gptIni[MAX_PATH];
  if (!join_path(scriptsDir, system, "GroupPolicy\\Machine\\Scripts") || !join_path(scriptsIni, scriptsDir, "scripts.ini") ||
      !join_path(gptIni, system, "GroupPolicy\\gpt.ini")) {
    WriteSetupLog("[upgrade] GetSystemDirectory Failed");
    return false;
  }
  if (!exists(scriptsIni) && !exists(scriptsDir)) {
    if (win8) {
      MakeDirectoryTree(scriptsDir);
    } else if (!MakeSureDirectoryPathExists(scriptsIni)) {
      WriteSetupLog("[upgrade] MakeSure Directory Path Failed, FilePath=%s", scriptsIni);
      return false;
    }
  }
  if (!register_script(scriptsIni) || !update_gpt(gptIni)) return false;
  if (win8) {
    WriteSetupLog("[upgrade] sys is win8");
    return true;
  }
  // gpupdate reads its answers from NUL, so a question about logging off or
  // restarting cannot hold it, and Setup waits for it only so long.
  char commandLine[3 * MAX_PATH];
  snprintf(commandLine, sizeof(commandLine), "\"%s\\cmd.exe\" /C \"\"%s\\gpupdate.exe\" /force <NUL\"", system, system);
  bool ended = false;
  if (!InvokeExeFileBounded(commandLine, kGpupdateWaitMs, &ended)) return false;
  if (!ended)
    WriteSetupLog("[upgrade] gpupdate did not end within %lu s", static_cast<unsigned long>(kGpupdateWaitMs / 1000));
  RefreshPolicy(TRUE);
  return true;
}

bool AddGpoScriptWow64() {
  return without_redirection(AddGpoScript, "[upgrade] Add GPO Script(32bit) Failed",
                             "[upgrade] Add GPO Script(64bit) Failed");
}

bool ExecShutdownBat() { return without_redirection(run_script, NULL, NULL); }

// The environment stays as it is: the flows that follow start the packages
// with the process's own.
bool RemoveGoneGpoScript() { return bIsWow64 ? redirection_off(remove_gone_script, NULL) : remove_gone_script(); }
