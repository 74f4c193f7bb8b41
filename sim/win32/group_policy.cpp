// The policy refresh of userenv: recorded ("policy_refresh"); also found by
// programs that load userenv.dll at run time.
#include <windows.h>
#include <userenv.h>

#include "sim/core/sim_core.h"
#include "sim/win32/sim_win32.h"

extern "C" BOOL WINAPI RefreshPolicy(BOOL machine) {
  sim::append_record("policy_refresh", {{"machine", machine != FALSE}});
  return TRUE;
}

SIM_EXPORT("userenv.dll", RefreshPolicy);
