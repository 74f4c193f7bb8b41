// The WOW64 file-system redirection switch of kernel32, per thread, with
// IsWow64Process among the exports a program looks up at run time. The paths
// themselves are redirected in core/wow64_paths.cpp. Every switch is recorded
// ("wow64_redirection"); fault point "wow64.disable".
#include <windows.h>

#include "sim/win32/sim_win32.h"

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
  *old = reinterpret_cast<PVOID>(static_cast<uintptr_t>(wow64_redirection_off() ? 1 : 2));
  set_wow64_redirection_off(true);
  append_record("wow64_redirection", {{"disabled", true}});
  return TRUE;
}

BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID old) {
  uintptr_t v = reinterpret_cast<uintptr_t>(old);
  if (!is_wow64_process() || (v != 1 && v != 2)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  set_wow64_redirection_off(v == 1);
  append_record("wow64_redirection", {{"disabled", v == 1}});
  return TRUE;
}

}  // extern "C"

SIM_EXPORT("kernel32.dll", Wow64DisableWow64FsRedirection);
SIM_EXPORT("kernel32.dll", Wow64RevertWow64FsRedirection);
SIM_EXPORT("kernel32.dll", IsWow64Process);
