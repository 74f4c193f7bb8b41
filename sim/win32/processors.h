// The machine's logical processors, from its description:
//   "cpus": 2,                   active logical processors
//   "cpu_groups": [64, 36],      active processors per group (default: groups
//                                of 64, the last one takes the rest)
//   "cpu_load": 12.5 or [..],    percent busy per processor (an array repeats)
//   "cpu_times": {"privileged": 3.5, "user": 9.25}   of all processors together
// The description is read at each call, so the count can change under a
// running program (processor hot-add).
#pragma once
#include <vector>

namespace sim {

std::vector<int> processor_groups();
int processor_count();
double processor_load(int index);

}  // namespace sim
