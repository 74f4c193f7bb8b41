// GetLogicalProcessorInformationEx for the processor groups (exported for
// GetProcAddress: older systems lack it).
#include <windows.h>

#include <cstring>

#include "sim/win32/sim_win32.h"
#include "processors.h"

namespace sim {

// Uses "cpu_groups" as listed when the description has it. Otherwise "cpus" (default 2, and also
// used outside a machine, where the description is an empty object) is cut into groups of 64.
// Example: cpus 100 gives 64, then 36, then left is -28 and the loop stops, so [64, 36]. A zero or
// negative count gives no groups.
std::vector<int> processor_groups() {
  json d = in_machine() ? description() : json::object();
  std::vector<int> groups;
  if (d.contains("cpu_groups")) {
    for (auto &g : d["cpu_groups"]) groups.push_back(g.get<int>());
    return groups;
  }
  int left = d.value("cpus", 2);
  while (left > 0) {
    groups.push_back(left > 64 ? 64 : left);
    left -= 64;
  }
  return groups;
}

// The sum of every group's count, e.g. [64, 36] gives 100.
int processor_count() {
  int n = 0;
  for (int g : processor_groups()) n += g;
  return n;
}

double processor_load(int index) {
  json load = description().value("cpu_load", json(0.0));
  // A single number applies to every index. An array repeats by index modulo its size, e.g. [10,
  // 20] at index 3 gives 3 % 2 = 1, so 20. An empty array reads as 0.
  if (load.is_array()) return load.empty() ? 0.0 : load[size_t(index) % load.size()].get<double>();
  return load.get<double>();
}

}  // namespace sim

extern "C" {

BOOL WINAPI GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relation,
                                             PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD length) {
  // Only the RelationGroup query is answered; any other relation fails with
  // ERROR_INVALID_PARAMETER.
  if (!length || relation != RelationGroup) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = sim::fault("processors.info")) {
    sim::set_error(*e);
    return FALSE;
  }
  std::vector<int> groups = sim::processor_groups();
  // Counts at least one group entry, so the size stays the same as for one group even when the
  // list is empty.
  size_t n = groups.empty() ? 1 : groups.size();
  DWORD size = DWORD(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Group.GroupInfo) +
                     n * sizeof(PROCESSOR_GROUP_INFO));
  // A null or short buffer makes this a size query: *length gets the bytes needed and the call
  // fails with ERROR_INSUFFICIENT_BUFFER.
  if (!buffer || *length < size) {
    *length = size;
    sim::set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memset(buffer, 0, size);
  buffer->Relationship = RelationGroup;
  buffer->Size = size;
  buffer->Group.MaximumGroupCount = WORD(groups.size());
  buffer->Group.ActiveGroupCount = WORD(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    PROCESSOR_GROUP_INFO &g = buffer->Group.GroupInfo[i];
    g.MaximumProcessorCount = 64;
    g.ActiveProcessorCount = BYTE(groups[i]);
    // Sets the low groups[i] bits, e.g. 36 gives 2^36 - 1. A full group of 64 takes all ones,
    // because shifting by the type's full width is undefined.
    g.ActiveProcessorMask = groups[i] >= 64 ? ~KAFFINITY(0) : ((KAFFINITY(1) << groups[i]) - 1);
  }
  *length = size;
  return TRUE;
}

}  // extern "C"

SIM_EXPORT("kernel32.dll", GetLogicalProcessorInformationEx);
