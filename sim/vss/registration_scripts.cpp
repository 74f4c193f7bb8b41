// The provider's registration scripts are outside the product. In the sim a
// started registercmd_x64.bat (or _x86) stands for registering the provider
// snapsource.dll that lies beside it, the way regsvr32 would: the module's
// DllRegisterServer, in the starting process. unregistercmd_*.bat stands for
// DllUnregisterServer. A script with an entry under "programs" in the
// description behaves as that entry says instead (hang, exit code).
#include <objbase.h>
#include <windows.h>

#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

std::optional<DWORD> run_registration_script(const ProcessStart &s) {
  std::string path = cmd_script_path(s.command_line);
  size_t slash = path.find_last_of("\\/");
  std::string name = lower(slash == std::string::npos ? path : path.substr(slash + 1));
  bool reg = name == "registercmd_x64.bat" || name == "registercmd_x86.bat";
  bool unreg = name == "unregistercmd_x64.bat" || name == "unregistercmd_x86.bat";
  if (!reg && !unreg) return std::nullopt;
  json programs = description().value("programs", json::object());
  for (auto &kv : programs.items())
    if (lower(kv.key()) == name) return std::nullopt;
  std::string host = host_path(path);
  struct stat st {};
  // cmd.exe runs, finds no such script and ends with 1.
  if (host.empty() || stat(host.c_str(), &st) != 0) return DWORD(1);
  std::string dll = path.substr(0, slash + 1) + "snapsource.dll";
  HRESULT hr = E_FAIL;
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (HMODULE m = LoadLibraryA(dll.c_str())) {
    typedef HRESULT (*entry_fn)(void);
    auto fn = reinterpret_cast<entry_fn>(
        reinterpret_cast<void *>(GetProcAddress(m, reg ? "DllRegisterServer" : "DllUnregisterServer")));
    if (fn) hr = fn();
    FreeLibrary(m);
  }
  if (SUCCEEDED(init)) CoUninitialize();
  append_record("provider_registration",
                {{"script", path}, {"action", reg ? "register" : "unregister"}, {"hr", uint32_t(hr)}});
  return DWORD(SUCCEEDED(hr) ? 0 : 1);
}

struct HookInstaller {
  HookInstaller() { add_process_hook(run_registration_script); }
} g_hook_installer;

}  // namespace
