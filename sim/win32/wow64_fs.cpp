// WOW64 file-system redirection. A 32-bit process on 64-bit Windows that names
// the System32 folder reaches SysWOW64 instead, unless its thread has switched
// redirection off; a few sub-folders are exempt, as on Windows. A machine
// without a SysWOW64 folder redirects nothing, so that a machine gets the
// 32-bit system folder only when its description asks for one. Every switch
// is recorded ("wow64_redirection").
#include <sys/stat.h>

#include <windows.h>

#include "sim/core/sim_core.h"

namespace sim {
namespace {

thread_local bool t_redirection_off = false;

const char *const kExempt[] = {"catroot", "catroot2", "drivers\\etc", "logfiles", "spool"};

bool is_wow64_process() { return in_machine() && machine_is_64() && process_bits() == 32; }

std::string windows_dir() { return description().value("windows_dir", std::string("C:\\Windows")); }

bool has_syswow64(const std::string &dir) {
  std::string host = host_path(dir, windows_dir() + "\\SysWOW64");
  struct stat st {};
  return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string wow64_redirect(const std::string &winpath) {
  if (t_redirection_off || is_device_path(winpath) || !is_wow64_process()) return winpath;
  std::string full = full_windows_path(winpath);
  std::string system = full_windows_path(windows_dir() + "\\System32");
  std::string low = lower(full), low_system = lower(system);
  if (low.compare(0, low_system.size(), low_system) != 0) return winpath;
  if (low.size() > low_system.size() && low[low_system.size()] != '\\') return winpath;
  std::string rest = low.substr(low_system.size());
  for (const char *exempt : kExempt) {
    std::string e = std::string("\\") + exempt;
    if (rest.compare(0, e.size(), e) == 0 && (rest.size() == e.size() || rest[e.size()] == '\\')) return winpath;
  }
  if (!has_syswow64(machine_dir())) return winpath;
  return full_windows_path(windows_dir() + "\\SysWOW64") + full.substr(system.size());
}

}  // namespace sim

using namespace sim;

extern "C" {

// The old value is the thread's previous state, as an opaque pointer.
BOOL WINAPI Wow64DisableWow64FsRedirection(PVOID *old) {
  if (!old) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!is_wow64_process()) {
    set_error(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (auto e = fault("wow64.disable")) {
    set_error(*e);
    return FALSE;
  }
  *old = reinterpret_cast<PVOID>(static_cast<uintptr_t>(t_redirection_off ? 1 : 2));
  t_redirection_off = true;
  append_record("wow64_redirection", {{"disabled", true}});
  return TRUE;
}

BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID old) {
  uintptr_t v = reinterpret_cast<uintptr_t>(old);
  if (!is_wow64_process() || (v != 1 && v != 2)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_redirection_off = v == 1;
  append_record("wow64_redirection", {{"disabled", t_redirection_off}});
  return TRUE;
}

}  // extern "C"

SIM_EXPORT("kernel32.dll", Wow64DisableWow64FsRedirection);
SIM_EXPORT("kernel32.dll", Wow64RevertWow64FsRedirection);
SIM_EXPORT("kernel32.dll", IsWow64Process);
