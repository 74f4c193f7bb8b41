// One simulated VM: loads the driver into the kernel layer, gives it the
// machine's shared-memory device and carries out the test's commands
// (PnP steps, sleep, save and restore, state queries) from <machine>/vmhost.sock.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sharedmem/driver/vmbridge.h"
#include "sim/kernel/evtchn.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/shm_device_guest.h"
#include "sim/xen/shm_device.h"

namespace {

// Slot of the device added to the kernel layer, or -1 when none is added; "start" adds it only
// while this is -1 and reuses it afterwards, "remove" resets it, and state() then reports only
// "vms" and "device".
int g_slot = -1;

// Blocks a port's map holds as handed out that the pool holds as free: one
// block that two may be given.
int out_and_in_pool(vmbridge_info_t *xi) {
  struct Look {
    vmbridge_info_t *xi;
    int found;
  } look{xi, 0};
  KLOCK_QUEUE_HANDLE mh, ph;
  // Locks are taken map lock first, then pool lock at DPC level, and released in the reverse order
  // so the outer release restores the caller's original IRQL.
  KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &mh);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->pool_lock, &ph);
  if (xi->mempool) {
    for (hashmap_t *m : xi->malloc_mem_map) {
      hashmap_iterate(m, [](void *v, void *arg) {
        auto *l = static_cast<Look *>(arg);
        buddy_pool_t *pool = l->xi->mempool->buddy;
        // Turns an element's offset into a buddy unit index, e.g. an offset of BUDDY_HEADER_SIZE
        // plus 3 << BUDDY_PAGE_SHIFT gives unit 3; an index past tag_count also counts as a hit.
        ULONG unit = ULONG(static_cast<malloc_mem_elem_t *>(v)->offset - BUDDY_HEADER_SIZE) >> BUDDY_PAGE_SHIFT;
        if (unit >= pool->tag_count || !pool->allocated[unit]) ++l->found;
        return 0;
      }, &look);
    }
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&ph);
  KeReleaseInStackQueuedSpinLock(&mh);
  return look.found;
}

// The driver's state as its own paths see it: each field under the lock
// that guards it, or read whole where the driver reads it without one.
sim::json state() {
  sim::json j = {{"vms", sim::virtual_ms()}, {"device", g_slot >= 0}};
  vmbridge_info_t *xi = g_slot >= 0 ? GetDeviceContext(sim::kernel::device_handle(g_slot)) : nullptr;
  if (!xi) return j;
  KLOCK_QUEUE_HANDLE lh;
  // Fields are grouped by the lock that guards them, so each group is one consistent snapshot, but
  // the groups are not consistent with each other.
  KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
  j["ready"] = int(xi->b_evtchn_has_ready);
  j["port"] = int(xi->i_local_evtchn_port);
  j["allocated"] = int(xi->evtchn_allocated);
  j["peer_poweroff"] = int(xi->peer_poweroff);
  KeReleaseInStackQueuedSpinLock(&lh);
  KeAcquireInStackQueuedSpinLock(&xi->heartbeat_lock, &lh);
  j["peer_alive"] = int(xi->peer_alive);
  j["misses"] = int(xi->heartbeat_misses);
  KeReleaseInStackQueuedSpinLock(&lh);
  KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
  j["mempool"] = xi->mempool != nullptr;
  j["credit"] = int(ReadNoFence(&xi->tx_free_slots));
  // Bytes in use are the pool length minus the buddy allocator's free bytes, e.g. a 1048576-byte
  // pool with 786432 free reports 262144; with no mempool it reports 0.
  j["pool_used"] = xi->mempool ? double(xi->vmbridge_device_info.own_pool_len) - double(buddy_free_bytes(xi->mempool->buddy)) : 0.0;
  KeReleaseInStackQueuedSpinLock(&lh);
  // Called after pool_lock is released because out_and_in_pool takes pool_lock itself, nested
  // under the map lock.
  j["out_and_in_pool"] = out_and_in_pool(xi);
  j["stale_free_replies"] = int(ReadNoFence(&xi->stale_free_replies));
  j["mmap_nums"] = int(ReadNoFence(&xi->mmapNums));
  j["held"] = sim::kernel::driver_owned_requests(g_slot);
  j["suspending"] = int(ReadNoFence(&xi->suspending));
  j["dest_vmid"] = int(ReadNoFence(&xi->i_dest_vmid));
  // Written only by this thread's commands (prepare hardware, resume).
  j["uuid"] = std::string(xi->local_domid_uuid);
  return j;
}

std::string status_text(NTSTATUS s) {
  char b[16];
  // Always "0x" plus eight uppercase hex digits, e.g. STATUS_SUCCESS gives "0x00000000"; ten
  // characters and the terminator fit in the buffer.
  snprintf(b, sizeof(b), "0x%08lX", (unsigned long)(ULONG)s);
  return b;
}

sim::json run(const std::string &cmd) {
  if (cmd == "start") {
    // The shared-memory device is installed on every "start"; its port ranges become port
    // resources and all others memory resources.
    auto res = sim::xen::install_shm_device();
    NTSTATUS s = STATUS_SUCCESS;
    if (g_slot < 0) s = sim::kernel::add_device(&g_slot);
    if (!NT_SUCCESS(s)) return {{"status", status_text(s)}};
    std::vector<sim::kernel::Resource> list;
    for (auto &r : res) list.push_back({UCHAR(r.port ? CmResourceTypePort : CmResourceTypeMemory), r.start, r.len});
    return {{"status", status_text(sim::kernel::start_device(g_slot, list))}};
  }
  if (cmd == "stop") return {{"status", status_text(sim::kernel::stop_device(g_slot))}};
  if (cmd == "sleep") return {{"status", status_text(sim::kernel::sleep_device(g_slot, WdfPowerDeviceD3))}};
  if (cmd == "remove") {
    NTSTATUS s = sim::kernel::remove_device(g_slot);
    // The slot is forgotten even when removal fails, so the next "start" adds a fresh device.
    g_slot = -1;
    return {{"status", status_text(s)}};
  }
  if (cmd == "suspend") return {{"failures", sim::xen::suspend_registered_drivers()}};
  if (cmd == "resume") return {{"failures", sim::xen::resume_registered_drivers()}};
  if (cmd == "state") return state();
  return {{"error", "unknown command"}};
}

}  // namespace

int main() {
  NTSTATUS s = sim::kernel::load_driver(DriverEntry, "Vmbridge");
  if (!NT_SUCCESS(s)) {
    fprintf(stderr, "DriverEntry failed 0x%08lx\n", (unsigned long)(ULONG)s);
    return 2;
  }
  std::string path = sim::machine_dir() + "/vmhost.sock";
  // A socket file left by an earlier run would make bind fail.
  unlink(path.c_str());
  // Sequenced packets keep message boundaries, so each recv yields exactly one command; one longer
  // than 255 bytes is cut short and matches no command.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) return 3;
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[256];
    ssize_t n;
    bool quit = false;
    while ((n = recv(c, buf, sizeof(buf) - 1, 0)) > 0) {
      std::string cmd(buf, size_t(n));
      if (cmd == "quit") {
        quit = true;
        break;
      }
      std::string reply = run(cmd).dump();
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    // Teardown removes the device before unloading the driver, then stops event channels and the
    // DPC thread; the "{}" reply is sent only once all of that has finished.
    if (quit) {
      if (g_slot >= 0) sim::kernel::remove_device(g_slot);
      sim::kernel::unload_driver();
      sim::xen::stop_event_channels();
      sim::kernel::stop_dpc_thread();
      send(c, "{}", 2, MSG_NOSIGNAL);
      close(c);
      close(fd);
      unlink(path.c_str());
      return 0;
    }
    // A dropped connection only ends that client; the device and g_slot persist for the next one.
    close(c);
  }
}
