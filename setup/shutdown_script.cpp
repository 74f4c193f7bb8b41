#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/policy_script/policy_script.h"
#include "setup/fresh_install.h"
#include "setup/paths.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"
#include "setup/shutdown_script.h"
#include "setup/system_dlls.h"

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
  // The kernel32 the process has loaded: a path names no DLL to load, which
  // on a Windows not installed in C:\Windows could be a user's.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel) {
    WriteSetupLog("[upgrade] Load kernel32.dll for Wow64Redirection Failed, ErrorCode %lu",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  Wow64Disable_fn disable = lookup<Wow64Disable_fn>(kernel, "Wow64DisableWow64FsRedirection");
  Wow64Revert_fn revert = lookup<Wow64Revert_fn>(kernel, "Wow64RevertWow64FsRedirection");
  if (!disable || !revert) {
    WriteSetupLog("[upgrade] Get Function for Wow64Redirection Failed, ErrorCode %lu",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // What the work calls from DLLs is loaded while redirection is still on.
  LoadSystemDlls();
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

void policy_log(const char *line) { WriteSetupLog("[upgrade] %s", line); }

// Adds the tools' entry under [Shutdown] at the first free number, unless an
// earlier number holds the script already.
bool register_script(const char *scriptsIni) {
  for (int n = 0;; ++n) {
    char key[32], value[kIniValue];
    snprintf(key, sizeof(key), "%d%s", n, "CmdLine");
    GetPrivateProfileStringA("Shutdown", key, "", value, sizeof(value), scriptsIni);
    if (strcmp(value, kShutdownScript) == 0) return true;
    if (value[0]) continue;
    if (!WritePolicyValue("Shutdown", key, kShutdownScript, scriptsIni, policy_log)) return false;
    snprintf(key, sizeof(key), "%d%s", n, "Parameters");
    return WritePolicyValue("Shutdown", key, "", scriptsIni, policy_log);
  }
}

// Raises the policy version and names the scripts extension, so that Windows
// treats the local machine policy as changed.
bool update_gpt(const char *gptIni) {
  if (!RaisePolicyVersion(gptIni, policy_log)) return false;
  char value[kIniValue], text[kIniValue];
  if (!WritePolicyValue("General", "gPCFunctionalityVersion", "2", gptIni, policy_log)) return false;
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
  return WritePolicyValue("General", "gPCMachineExtensionNames", text, gptIni, policy_log);
}

bool refresh_when_removed(int removed) {
  if (removed > 0) SysRefreshPolicy(TRUE);
  return removed >= 0;
}

// The removals, with redirection already off; the one shared with the monitor
// first.
bool remove_gone_script() { return refresh_when_removed(RemoveGoneShutdownScript(policy_log)); }
bool remove_script() {
  return refresh_when_removed(RemoveShutdownScript(policy_log, "its staging root was not made by Setup"));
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
    } else if (!SysMakeSureDirectoryPathExists(scriptsIni)) {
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
  SysRefreshPolicy(TRUE);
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

bool RemoveGpoScript() { return bIsWow64 ? redirection_off(remove_script, NULL) : remove_script(); }
