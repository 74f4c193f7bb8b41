// Memory status from the machine description:
//   "memory_mb": 4096,
//   "memory_status": {"total_phys": bytes, "avail_phys": bytes,
//                     "total_page_file": bytes, "avail_page_file": bytes},
// Without "memory_status", half the memory is available and the commit limit
// is the memory plus a page file of the same size, three quarters free.
#include <windows.h>

#include "sim/win32/sim_win32.h"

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

}  // extern "C"
