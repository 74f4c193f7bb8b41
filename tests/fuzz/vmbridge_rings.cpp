// Arbitrary ring contents from the peer VM, fed to the ring consumers of a
// running appvm: its peer's request ring (indexes and slots) and the
// responses on its own ring. Whatever the peer writes, the consumers end,
// answer no more requests than they consumed, and keep the send credit
// within the ring.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "sharedmem/driver/vmbridge.h"
#include "sim/core/registry_store.h"
#include "sim/host/machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/shm_device_guest.h"
#include "sim/xen/shm_device.h"
#include "tests/fuzz/support/fake_device.h"

namespace {

const uint32_t kOwnRing = 0, kPeerRing = 0x3F000, kSlots = 8192;

struct AppVm {
  sim::host::TempMachine machine;
  std::unique_ptr<sim::xen::ShmPair> pair;
  int slot = -1;
  vmbridge_info_t *xi = nullptr;
  DRIVER_OBJECT driver{};

  AppVm() {
    machine.enter();
    sim::reg::create_key(machine.dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vmbridge\\Parameters");
    g_driver_object = &driver;
    pair = std::make_unique<sim::xen::ShmPair>(machine.dir() + "/pair");
    sim::kernel::load_driver(DriverEntry, "Vmbridge");
    sim::xen::ShmVmConfig v;
    v.role = sim::xen::kRoleAppVm;
    v.local_domid = 7;
    v.remote_domid = 3;
    v.own_vm_id = 17;
    v.dest_vm_id = 5;
    v.uuid = "fuzz";
    pair->attach(machine.dir(), v);
    std::vector<sim::kernel::Resource> list;
    for (auto &r : sim::xen::install_shm_device()) {
      list.push_back({UCHAR(r.port ? CmResourceTypePort : CmResourceTypeMemory), r.start, r.len});
    }
    sim::kernel::add_device(&slot);
    sim::kernel::start_device(slot, list);
    xi = GetDeviceContext(sim::kernel::device_handle(slot));
  }
};

AppVm &app() {
  static AppVm *vm = new AppVm;  // lives for the process: the driver's threads use it
  return *vm;
}

uint32_t take32(const uint8_t *&data, size_t &size) {
  uint32_t v = 0;
  size_t n = size < 4 ? size : 4;
  memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  AppVm &vm = app();
  vmbridge_info_t *xi = vm.xi;
  uint8_t *bar3 = vm.pair->bar(3);
  // Fresh rings for every input, with no DPC running meanwhile.
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->dpc_lock, &lh);
    ring_attach_by_role(xi);
    InterlockedExchange(&xi->tx_free_slots, TX_FREE_SLOTS_START);
    WriteUCharNoFence(&xi->peer_poweroff, 0);
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  // The own ring has some requests out, so that responses may be taken.
  uint32_t pushed = take32(data, size) % 64;
  for (uint32_t i = 0; i < pushed; ++i) VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED);
  uint32_t req_prod = take32(data, size), rsp_prod = take32(data, size);
  // The rest fills the peer's request slots, then the own ring's response slots.
  size_t peer_bytes = size < kSlots * 16 ? size : kSlots * 16;
  memcpy(bar3 + kPeerRing + 64, data, peer_bytes);
  data += peer_bytes;
  size -= peer_bytes;
  memcpy(bar3 + kOwnRing + 64, data, size < kSlots * 16 ? size : kSlots * 16);
  memcpy(bar3 + kPeerRing, &req_prod, 4);
  memcpy(bar3 + kOwnRing + 8, &rsp_prod, 4);
  sim::kernel::run_at_dispatch([&] { Vmbridge_RxTxDpc(&xi->rxtx_dpc, xi, nullptr, nullptr); });
  KeFlushQueuedDpcs();
  // No more answers than requests consumed; the credit within the ring.
  FUZZ_CHECK(xi->rx_ring.rsp_prod_pvt - 0 <= xi->rx_ring.req_cons - 0 || ReadUCharNoFence(&xi->peer_poweroff));
  LONG credit = ReadNoFence(&xi->tx_free_slots);
  FUZZ_CHECK(credit >= 0 && credit <= LONG(kSlots));
  return 0;
}
