// The Windows Update agent's wuaueng.dll, as far as the monitor asks it:
// whether updates wait for the shutdown. The description decides:
//   "windows_update": {"waiting_at_shutdown": true}
#include <windows.h>

#include "sim/win32/sim_win32.h"

extern "C" HRESULT WINAPI WUCheckForUpdatesAtShutdown(DWORD *waiting) {
  sim::json d = sim::description();
  bool wait = d.contains("windows_update") && d["windows_update"].value("waiting_at_shutdown", false);
  if (waiting) *waiting = wait ? 1 : 0;
  return S_OK;
}
SIM_EXPORT("wuaueng.dll", WUCheckForUpdatesAtShutdown);
