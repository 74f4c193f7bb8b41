/*
 * Reads the process's own handle count and working set, and ends the process with exit code 1 once
 * either passes its limit. A thread checks in a loop that never returns.
 */
#include <windows.h>
#include <psapi.h>

#include "monitor/base/logging.h"
#include "monitor/service/self_monitoring.h"

DWORD get_process_handle() {
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) {
    GW_LOG("get handle count error %u", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  return count;
}

SIZE_T get_process_memory() {
  PROCESS_MEMORY_COUNTERS counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    GW_LOG("get process memory info error %u", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  return counters.WorkingSetSize;
}

int ResourcesExceedThreshold(DWORD handles, SIZE_T workingSet) {
  // Handles compare with >= against 513 and memory with > against 300 MiB, so 513 handles, or 300
  // MiB plus one byte, trips it; a failed read gives 0, which never trips.
  return handles >= kSelfHandleLimit || workingSet > kSelfWorkingSetLimit;
}

unsigned __stdcall do_self_monitoring(void *) {
  GW_LOG("enter do_self_monitoring");
  for (;;) {
    DWORD handles = get_process_handle();
    SIZE_T workingSet = get_process_memory();
    if (ResourcesExceedThreshold(handles, workingSet)) {
      GW_LOG("resources exceed threshold, handle = %d, memory = %lu", static_cast<int>(handles),
             static_cast<unsigned long>(workingSet));
      TerminateProcess(GetCurrentProcess(), 1);
    }
    // The check runs before the first sleep, so a process already over a limit ends at once.
    Sleep(kSelfCheckPeriodMs);
  }
}
