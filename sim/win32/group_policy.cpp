// The policy refresh of userenv: recorded ("policy_refresh").
#include <windows.h>
#include <userenv.h>

#include "sim/core/sim_core.h"

extern "C" BOOL WINAPI RefreshPolicy(BOOL machine) {
  sim::append_record("policy_refresh", {{"machine", machine != FALSE}});
  return TRUE;
}
