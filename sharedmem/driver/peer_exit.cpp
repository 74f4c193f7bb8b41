// The other side's end carried into this driver: the peer application of a
// port has exited, and the peer VM is gone (power-off, reboot, or a peer the
// heartbeat gave up), which resets both rings, the credit, every connection
// and the event channel.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/port_state.h"

namespace {

const LONG kRemoteAppExit = -14;

void reset_rings_for_poweroff(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->tx_ring_lock, &lh);
  if (xi->tx_ring.sring) {
    ring_init_shared(xi->tx_ring.sring);
    ring_attach_front(&xi->tx_ring, xi->tx_ring.sring, xi->vmbridge_device_info.ioring_ioaddr_size / 2);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  KeAcquireInStackQueuedSpinLock(&xi->rsp_lock, &lh);
  if (xi->rx_ring.sring) {
    ring_init_shared(xi->rx_ring.sring);
    ring_attach_back(&xi->rx_ring, xi->rx_ring.sring, xi->vmbridge_device_info.ioring_ioaddr_size / 2);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  WriteUCharNoFence(&xi->peer_broken, 0);
  KeMemoryBarrier();
}

// What the gone peer asked of this side is owed to nobody now: an answer
// on the fresh rings would be one the new peer never asked for. Entries not
// yet taken name blocks of a pool that starts again. One step under udp_lock,
// where receives take entries and remember their blocks, and give them back.
void forget_peer_requests(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->udp_lock, &lh);
  for (LONG p = 0; p < PORT_COUNT; ++p) {
    InterlockedExchange(&xi->rx_held[p], 0);
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&xi->rx_nums_user[p]), LONG(ReadULongNoFence(&xi->rx_nums[p])));
  }
  for (auto *m : xi->udpFreeMemMap) {
    if (m) hashmap_clear(m, free_elem_cb, nullptr);
  }
  for (auto *m : xi->rx_held_map) {
    if (m) hashmap_clear(m, free_elem_cb, nullptr);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
}

}  // namespace

// Completes a parked receive with REMOTE_APP_EXIT in its record.
void ExitPendingIoRequest(vmbridge_info_t *, WDFREQUEST request) {
  const char *name = "ExitPendingIoRequest";
  PVOID out = nullptr;
  size_t len = 0;
  NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, 16, &out, &len);
  if (NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_INFO, "Remote Exit,app prepare to exit!\n");
    RtlCopyMemory(static_cast<PUCHAR>(out) + 12, &kRemoteAppExit, sizeof(kRemoteAppExit));
  } else {
    vmbridge_log(name, LOG_ERROR, "Error in sysThread WdfRequestRetrieveOutputBuffer status[0x%x]\n", (unsigned)s);
  }
  WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
}

void set_peer_exit_flag(vmbridge_info_t *xi, LONG port) {
  if (port < 0 || port >= PORT_COUNT) return;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->exit_lock, &lh);
  // Waiters read the flag without the lock.
  WriteNoFence16(&xi->exit_flag[port], 1);
  SHORT flag = ReadNoFence16(&xi->exit_flag[port]);
  KeReleaseInStackQueuedSpinLock(&lh);
  // Every receive parked on the port ends, and a waiter wakes; the other
  // waiters see the flag within their next slice of waiting.
  WDFREQUEST parked = nullptr;
  while (NT_SUCCESS(check_Pending_queue(xi, port, &parked))) ExitPendingIoRequest(xi, parked);
  KeSetEvent(&xi->rx_event[port], IO_NO_INCREMENT, FALSE);
  vmbridge_log("set_peer_exit_flag", LOG_INFO, "app in peer vm is not running or has exit, xi->exit_flag[%d]=%d!\n",
               (int)port, (int)flag);
}

void notify_peer_exit(vmbridge_info_t *xi, LONG port) {
  if (refresh_dest_vmid(xi) == -1 || !ReadUCharNoFence(&xi->b_evtchn_has_ready)) return;
  VGPU_PutCbOnRing(xi, SHORT(port), SHORT(port), GPUTXF_exit_data, 0, 0, NOTIFY_ALWAYS_AFTER_UNLOCK);
  vmbridge_log("notify_peer_exit", LOG_INFO,
               g_is_gsd ? "render notify appvm[port:%d] GPUTXF_exit_data!\n" : "appvm notify render[port:%d] GPUTXF_exit_data!\n",
               (int)port);
}

void mark_peers_exited(vmbridge_info_t *xi) {
  for (LONG p = CREATE_PORT_BEGIN; p < PORT_COUNT; ++p) {
    if (peer_port_of(xi, p) != INVALID_PORT) set_peer_exit_flag(xi, p);
  }
}

void power_off_GC(vmbridge_info_t *xi) {
  for (LONG p = 0; p < PORT_COUNT; ++p) {
    // A port a live handle holds stays its own, with the blocks it has not
    // sent: binding it again would hand its data to two handles.
    if (port_held_by_handle(xi, p)) {
      free_lent_blocks(xi, p);
    } else if (peer_port_of(xi, p) >= 0 || port_draining(xi, p)) {
      do_free_mem_of_handle(xi, p);
    }
  }
  vmbridge_log("power_off_GC", LOG_INFO, g_is_gsd ? "render do poweroffGC!\n" : "appvm do poweroffGC!\n");
}

void follow_peer_restart(vmbridge_info_t *xi) {
  const char *name = "follow_peer_restart";
  vmbridge_log(name, LOG_INFO, "the peer vm started the rings again!\n");
  // The peer forgot everything of its earlier session: its connections, the
  // blocks this side lent it, the blocks of its pool this side holds.
  mark_peers_exited(xi);
  power_off_GC(xi);
  forget_peer_ports(xi);
  forget_peer_requests(xi);
  drop_queued_transmits(xi, -1);
  // The rings go on from where the peer started them; this side writes none
  // of the peer's indexes, so the peer needs to follow nothing in turn.
  bool fits = true;
  ULONG prod = 0, cons = 0;
  KLOCK_QUEUE_HANDLE gh, lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->tx_gc_lock, &gh);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->tx_ring_lock, &lh);
  if (ioring_front_ring_t *r = &xi->tx_ring; r->sring) {
    prod = r->sring->req_prod;
    cons = r->sring->rsp_prod;
    fits = prod - cons <= r->nr_ents;
    if (fits) {
      InterlockedExchange(reinterpret_cast<volatile LONG *>(&r->req_prod_pvt), LONG(prod));
      r->rsp_cons = cons;
      InterlockedExchange(&xi->tx_free_slots, LONG(r->nr_ents - (prod - cons)));
    }
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&gh);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &lh);
  if (ioring_back_ring_t *r = &xi->rx_ring; r->sring) {
    ULONG answered = r->sring->rsp_prod;
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&r->rsp_prod_pvt), LONG(answered));
    r->req_cons = answered;
    r->req_event_pvt = r->sring->req_event;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  if (fits) WriteUCharNoFence(&xi->peer_broken, 0);
  else mark_peer_broken(xi, "req_prod", prod, cons);
}

void free_in_peervm_poweroff(vmbridge_info_t *xi) {
  const char *name = "free_in_peervm_poweroff";
  vmbridge_log(name, LOG_INFO, "ioring do clean when peer vm poweroff or reboot!\n");
  // First: a send that comes after the sweeps below sees it and lends the
  // gone peer nothing more (datagrams), or its block is dropped unsent from
  // the queue.
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
  WriteUCharNoFence(&xi->peer_poweroff, 1);
  KeReleaseInStackQueuedSpinLock(&lh);
  // The connections are marked exited while their peer ports are still
  // known, so that their waiters wake and fail; then what they lent comes back.
  mark_peers_exited(xi);
  power_off_GC(xi);
  // Before the rings start again: a block given back from here on is
  // answered on the old ring or not at all.
  forget_peer_requests(xi);
  reset_rings_for_poweroff(xi);
  vmbridge_log(name, LOG_INFO, "mempool start to reinit when peer vm poweroff or reboot!\n");
  ULONGLONG free_bytes = 0;
  ULONGLONG capacity = 0;
  KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
  if (xi->mempool) {
    free_bytes = buddy_free_bytes(xi->mempool->buddy);
    capacity = 1ull << xi->mempool->buddy->pool_order;
  }
  InterlockedExchange(&xi->tx_free_slots, TX_FREE_SLOTS_START);
  KeReleaseInStackQueuedSpinLock(&lh);
  if (capacity != free_bytes) {
    vmbridge_log(name, LOG_WARNING, "When peer vm poweroff or reboot, Still left:0x%x bytes no free!\n",
                 (unsigned)(capacity - free_bytes));
  }
  vmbridge_log(name, LOG_INFO, "mempool finish to reinit when peer vm poweroff or reboot!\n");
  forget_peer_ports(xi);
  drop_queued_transmits(xi, -1);
  WriteNoFence(&xi->i_dest_vmid, -1);
  evtchn_close(xi);
  restart_evtchn_timer(xi);
}

// Everything lent to the peer's applications is taken back and a new
// handshake is started. Under dpc_lock, as a suspend does it: the rings are
// reset here, and no DPC body may be consuming them meanwhile. A suspend or
// the final power-down under way does its own clean-up.
void clean_up_after_peer_vm(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->dpc_lock, &lh);
  if (!ReadNoFence(&xi->suspending) && !ReadUCharNoFence(&xi->shutting_down)) free_in_peervm_poweroff(xi);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}
