// The machine's time zone applied to file times: local = UTC - bias, the
// bias from the description ("timezone_bias_minutes", no daylight saving).
#include <windows.h>

#include "sim/core/sim_core.h"

extern "C" BOOL WINAPI FileTimeToLocalFileTime(const FILETIME *utc, LPFILETIME local) {
  if (!utc || !local) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t v = int64_t((uint64_t(utc->dwHighDateTime) << 32) | utc->dwLowDateTime);
  v -= int64_t(sim::timezone_bias_minutes()) * 600000000LL;
  if (v < 0) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  local->dwLowDateTime = DWORD(uint64_t(v));
  local->dwHighDateTime = DWORD(uint64_t(v) >> 32);
  return TRUE;
}
