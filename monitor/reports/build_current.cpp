/*
 * Counts the machine's active logical processors across every processor group and fills the
 * current build's table with it. The table also selects the newer interface table, 64-bit adapter
 * counters, none of the older report forms, and acknowledged writes with the upgrade strategy
 * probe. The group count comes from GetLogicalProcessorInformationEx, which is resolved by name at
 * run time.
 */
#include <windows.h>

#include <stdlib.h>

#include "monitor/base/logging.h"
#include "monitor/reports/build_differences.h"
#include "monitor/upgrade/install_state.h"

namespace {

// Signature of the looked-up entry point. It must match the system function exactly, since the
// call goes through this pointer with no other check.
typedef BOOL(WINAPI *ProcessorInfoFn)(LOGICAL_PROCESSOR_RELATIONSHIP, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX,
                                      PDWORD);

// The active processors of every active group. The entry point is looked up:
// the headers of the oldest target do not declare it.
DWORD count_group_processors() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  // GetProcAddress returns a generic procedure pointer. The cast passes through void(*)(void) so
  // that the conversion is between function pointer types only.
  ProcessorInfoFn info = kernel ? reinterpret_cast<ProcessorInfoFn>(reinterpret_cast<void (*)(void)>(
                                      GetProcAddress(kernel, "GetLogicalProcessorInformationEx")))
                                : NULL;
  if (!info) {
    WriteDebugLog("System_getNumOfProcessors", __LINE__, "Error %lu.", static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer = NULL;
  DWORD length = 0;
  // The first call passes a NULL buffer and a length of 0, so it fails with
  // ERROR_INSUFFICIENT_BUFFER and sets length to the size needed. The loop then allocates that
  // size and retries, and it repeats if the size grew between calls. Any other error returns 0.
  while (!info(RelationGroup, buffer, &length)) {
    DWORD error = GetLastError();
    free(buffer);
    buffer = NULL;
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      WriteDebugLog("System_getNumOfProcessors", __LINE__, "Error %lu.", static_cast<unsigned long>(error));
      return 0;
    }
    buffer = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(malloc(length));
    if (!buffer) {
      WriteDebugLog("System_getNumOfProcessors", __LINE__, "Allocation failure.");
      return 0;
    }
  }
  DWORD count = 0;
  // Only group records lying wholly inside the returned length are counted. For example, with room
  // for 2 records and ActiveGroupCount 4, only groups 0 and 1 are added.
  if (length >= offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Group.GroupInfo)) {
    WORD groups = buffer->Group.ActiveGroupCount;
    size_t room = (length - offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Group.GroupInfo)) /
                  sizeof(PROCESSOR_GROUP_INFO);
    for (WORD g = 0; g < groups && g < room; ++g) count += buffer->Group.GroupInfo[g].ActiveProcessorCount;
  }
  free(buffer);
  return count;
}

}  // namespace

// Positional initialiser: each entry must stay in the order of ReportBuild's fields, or a value
// lands in the wrong switch.
const ReportBuild kCurrentBuild = {
    "current",               // name
    count_group_processors,  // countProcessors
    ReadInterfaceTable2,     // readInterfaceTable
    FALSE,                   // adapterCounters32
    FALSE,                   // nicHandleCheck
    FALSE,                   // fixedCpuCounterPaths
    FALSE,                   // olderAdapterReport
    FALSE,                   // olderMemoryReport
    FALSE,                   // olderDiskReport
    FALSE,                   // olderHotplug
    FALSE,                   // olderPowerRequest
    FALSE,                   // olderClockSetting
    FALSE,                   // olderHandshake
    xb_write_ack,            // acknowledgedWrite
    IsUpgradeStrategyExist,  // upgradeStrategyProbe
};
