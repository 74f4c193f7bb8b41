/*
 * Seeds the registry keys that disk enumeration leaves for the description's disks. Each disk gets
 * a numbered REG_SZ instance path under Services\Disk\Enum. A paravirtual disk also gets a device
 * key, whose ParentIdPrefix matches that path's prefix.
 */
#include "sim/host/disk_registry.h"

#include <cstdio>

#include "sim/core/registry_store.h"

namespace sim::host {

void seed_disk_registry(const std::string &dir, const json &desc) {
  json disks = desc.value("disks", json::array());
  if (disks.empty()) return;
  const std::string enum_key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum";
  const std::string xen_key = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\xen\\";
  reg::create_key(dir, enum_key);
  reg::create_key(dir, xen_key + "vbd");
  for (size_t i = 0; i < disks.size(); ++i) {
    const json &d = disks[i];
    char prefix[32];
    // The prefix differs per disk index (disk 1 gets "4&2a5e3c11&0"). The instance path and the
    // device's ParentIdPrefix share it.
    snprintf(prefix, sizeof(prefix), "4&%x&0", unsigned(0x2a5e3c10 + i));
    std::string bus = d.value("bus", std::string(d.contains("vbd") ? "vbd" : "emulated"));
    std::string instance = bus == "emulated" ? "IDE\\DiskQEMU_HARDDISK\\" + std::string(prefix) + "&000"
                                             : "SCSI\\Disk&Ven_XEN&Prod_PV_DISK\\" + std::string(prefix) + "&000";
    reg::set_sz(dir, enum_key, std::to_string(i), instance, true);
    // An emulated disk, or one with no "vbd" id, has no device key. A "vbd" id with no "bus"
    // defaults to bus vbd.
    if (bus == "emulated" || !d.contains("vbd")) continue;
    std::string device = xen_key + bus + "\\3&1b0c6e2a&0&" + std::to_string(d["vbd"].get<unsigned>());
    reg::create_key(dir, device);
    reg::set_sz(dir, device, "ParentIdPrefix", prefix, true);
  }
}

}  // namespace sim::host
