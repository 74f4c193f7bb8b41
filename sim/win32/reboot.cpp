// The shutdown request of user32: recorded ("exit_windows"), the machine goes
// on running. Fault point "shutdown.exit_windows".
#include <windows.h>

#include "sim/core/sim_core.h"

using namespace sim;

extern "C" BOOL WINAPI ExitWindowsEx(UINT flags, DWORD reason) {
  if (auto e = fault("shutdown.exit_windows")) {
    set_error(*e);
    return FALSE;
  }
  append_record("exit_windows", {{"flags", flags}, {"reason", reason}});
  return TRUE;
}
