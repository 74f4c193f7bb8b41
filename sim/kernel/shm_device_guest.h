// The shared-memory device, guest side (the VM process): installs the
// device model that the host side (sim/xen/shm_device.h) set up into the
// kernel layer and hands its resources to the PnP sequence.
#pragma once
#include <cstdint>
#include <vector>

namespace sim::xen {

struct GuestResource {
  bool port = false;
  uint64_t start = 0;
  uint32_t len = 0;
};
// Installs the machine's device model into the kernel layer (registers,
// BAR memory) and starts the VM's event channels; returns the device's
// resource list in order. Empty when the machine has no such device.
std::vector<GuestResource> install_shm_device();

}  // namespace sim::xen
