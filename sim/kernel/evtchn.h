// Xen event channels between simulated VMs, and the save and restore of a
// VM, as the Xen PCI bus driver (xenpci) offers them to its device drivers
// (declared in <xenpci.h>).
//
// The channels of all domains live in one table under the Xen folder shared
// by the VMs (evtchn.json, locked); each VM receives its events on a socket
// there and runs the bound service routine at dispatch level. The rules are
// Xen's: a port allocated unbound for a remote domain can be bound once by
// that domain; closing one end of an interdomain channel leaves the other
// end unbound; an event for a port with no routine bound is dropped.
#pragma once
#include <cstdint>
#include <string>

namespace sim::xen {

// The lock of the channel table under `xen_dir`: held only for the length of
// one event-channel call, as the hypervisor holds its own.
inline std::string evtchn_table_lock(const std::string &xen_dir) { return xen_dir + "/evtchn.lock"; }

// The socket on which domain `domid` receives its events.
inline std::string evtchn_socket(const std::string &xen_dir, uint16_t domid) {
  return xen_dir + "/evtchn-" + std::to_string(domid) + ".sock";
}

// Starts this VM's end (domain `domid`) under `xen_dir`; idempotent.
void start_event_channels(const std::string &xen_dir, uint16_t domid);
void stop_event_channels();

// The VM is saved and restored: every registered driver's suspend, then its
// resume, on the calling (passive) thread. Each returns how many callbacks
// reported failure.
int suspend_registered_drivers();
int resume_registered_drivers();

}  // namespace sim::xen
