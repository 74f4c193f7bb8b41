// WOW64 file-system redirection of paths. A 32-bit process on 64-bit Windows
// that names the System32 folder reaches SysWOW64 instead, unless its thread
// has switched redirection off (win32/wow64_fs.cpp); a few sub-folders are
// exempt, as on Windows. A machine without a SysWOW64 folder redirects
// nothing, so that a machine gets the 32-bit system folder only when its
// description asks for one.
#include <sys/stat.h>

#include <cstdlib>

#include "sim/core/sim_core.h"

namespace sim {
namespace {

thread_local bool t_redirection_off = false;

const char *const kExempt[] = {"catroot", "catroot2", "drivers\\etc", "logfiles", "spool"};

std::string windows_dir() { return description().value("windows_dir", std::string("C:\\Windows")); }

bool has_syswow64(const std::string &dir) {
  std::string host = host_path(dir, windows_dir() + "\\SysWOW64");
  struct stat st {};
  return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool is_wow64_process() {
  if (!in_machine()) return false;
  const char *bits = getenv("SIM_PROCESS_BITS");
  bool x86_process = bits && atoi(bits) == 32;
  return x86_process && description().value("/os/arch"_json_pointer, std::string("x64")) != "x86";
}

bool wow64_redirection_off() { return t_redirection_off; }
void set_wow64_redirection_off(bool off) { t_redirection_off = off; }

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
