// What Plug and Play leaves in the registry for the machine's disks.
#pragma once
#include "sim/core/sim_core.h"

namespace sim::host {

// For each entry of the description's "disks" (index = disk number): its
// instance under Services\Disk\Enum, and for a paravirtual disk ("vbd": id,
// "bus": "vbd" or "vscsi"; "bus": "emulated" has none) the Xen device's key
// under Enum\xen\<bus> with the ParentIdPrefix that the disk's instance path
// carries. The Enum\xen\vbd key exists when any disk is described.
void seed_disk_registry(const std::string &dir, const json &desc);

}  // namespace sim::host
