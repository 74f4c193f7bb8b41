// GetVersionExA from the description's "os": major, minor, build,
// service_pack, product_type. "version_ex_fails": true makes the extended
// form fail (as on systems older than it), "version_fails": true both.
#include <string.h>

#include <windows.h>

#include "sim/win32/sim_win32.h"

using namespace sim;

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
  json d = description();
  bool extended = info && info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
  if (!info || (!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) || d.value("version_fails", false) ||
      (extended && d.value("version_ex_fails", false))) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  json os = d.value("os", json::object());
  info->dwMajorVersion = os.value("major", 10u);
  info->dwMinorVersion = os.value("minor", 0u);
  info->dwBuildNumber = os.value("build", 17763u);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  strncpy(info->szCSDVersion, os.value("service_pack", std::string()).c_str(), sizeof(info->szCSDVersion) - 1);
  if (extended) {
    auto *ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wServicePackMajor = 0;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = BYTE(os.value("product_type", 3));
    ex->wReserved = 0;
  }
  return TRUE;
}

}  // extern "C"
