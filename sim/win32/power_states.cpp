// Sleep states of powrprof: a request is recorded ("suspend") and the machine
// goes on running, as after a wake-up. Fault point "power.suspend" (for
// instance a machine whose hibernation was turned off).
#include <windows.h>
#include <powrprof.h>

#include "sim/core/sim_core.h"

using namespace sim;

extern "C" BOOLEAN WINAPI SetSuspendState(BOOLEAN hibernate, BOOLEAN force, BOOLEAN wake_disabled) {
  if (auto e = fault("power.suspend")) {
    set_error(*e);
    return FALSE;
  }
  append_record("suspend", {{"hibernate", hibernate != 0}, {"force", force != 0}, {"wake_disabled", wake_disabled != 0}});
  return TRUE;
}
