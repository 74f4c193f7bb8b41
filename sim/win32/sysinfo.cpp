// Memory status and OS version from the machine description:
//   "memory_mb": 4096,
//   "memory_status": {"total_phys": bytes, "avail_phys": bytes,
//                     "total_page_file": bytes, "avail_page_file": bytes},
//   "os": {"major": 10, "minor": 0, "build": 17763, "product_type": 3, "service_pack": "Service Pack 1"}
// Without "memory_status", half the memory is available and the commit limit
// is the memory plus a page file of the same size, three quarters free.
#include <windows.h>

#include "sim/core/sim_core.h"

using namespace sim;

extern "C" {

BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX m) {
  if (!m || m->dwLength != sizeof(MEMORYSTATUSEX)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("memory.status")) {
    set_error(*e);
    return FALSE;
  }
  json d = description();
  uint64_t mem = uint64_t(d.value("memory_mb", 4096u)) << 20;
  json s = d.value("memory_status", json::object());
  m->ullTotalPhys = s.value("total_phys", mem);
  m->ullAvailPhys = s.value("avail_phys", mem / 2);
  m->ullTotalPageFile = s.value("total_page_file", mem * 2);
  m->ullAvailPageFile = s.value("avail_page_file", mem / 2 + mem * 3 / 4);
  m->ullTotalVirtual = process_bits() == 64 ? (uint64_t(128) << 40) : (uint64_t(2) << 30);
  m->ullAvailVirtual = m->ullTotalVirtual - (uint64_t(64) << 20);
  m->ullAvailExtendedVirtual = 0;
  m->dwMemoryLoad =
      m->ullTotalPhys ? DWORD(100 - (m->ullAvailPhys * 100 / m->ullTotalPhys)) : 0;
  return TRUE;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA v) {
  if (!v || (v->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && v->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  json os = description().value("os", json::object());
  v->dwMajorVersion = os.value("major", 10u);
  v->dwMinorVersion = os.value("minor", 0u);
  v->dwBuildNumber = os.value("build", 17763u);
  v->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::string sp = os.value("service_pack", std::string());
  memset(v->szCSDVersion, 0, sizeof(v->szCSDVersion));
  strncpy(v->szCSDVersion, sp.c_str(), sizeof(v->szCSDVersion) - 1);
  if (v->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
    auto *x = reinterpret_cast<LPOSVERSIONINFOEXA>(v);
    x->wServicePackMajor = WORD(os.value("service_pack_major", 0u));
    x->wServicePackMinor = 0;
    x->wSuiteMask = WORD(os.value("suite_mask", 0u));
    x->wProductType = BYTE(os.value("product_type", 3u));
    x->wReserved = 0;
  }
  return TRUE;
}

}  // extern "C"
