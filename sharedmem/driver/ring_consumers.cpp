// Transmit and receive set-up, the ring consumers' handling of the VM-level
// messages (power-off, heartbeat, exit replies), the release of a port's
// blocks and the peer's exit and power-off.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

// The status value written into a parked receive's output record when the peer's application
// exits.
const LONG kRemoteAppExit = -14;

// The peer published an index outside what the ring discipline allows.
void mark_peer_broken(vmbridge_info_t *xi, const char *index, ULONG prod, ULONG cons) {
  WriteUCharNoFence(&xi->peer_broken, 1);
  vmbridge_log("vmbridge_rings", LOG_ERROR, "the peer VM wrote %s=%lu against cons=%lu: its rings are not read!\n", index,
               (unsigned long)prod, (unsigned long)cons);
}

// Each ring is put back to its start state under the lock its pushes take, with half the ring area
// each. Only then is peer_broken cleared, so consumers that stopped on a bad index read the fresh
// rings again.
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

// Completes a parked receive with REMOTE_APP_EXIT in its record.
void exit_pending_request(WDFREQUEST request) {
  const char *name = "ExitPendingIoRequest";
  PVOID out = nullptr;
  size_t len = 0;
  // The record must hold at least 16 bytes, because the status goes at offset 12. The request is
  // completed unsuccessfully whether or not the record could be had.
  NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, 16, &out, &len);
  if (NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_INFO, "Remote Exit,app prepare to exit!\n");
    RtlCopyMemory(static_cast<PUCHAR>(out) + 12, &kRemoteAppExit, sizeof(kRemoteAppExit));
  } else {
    vmbridge_log(name, LOG_ERROR, "Error in sysThread WdfRequestRetrieveOutputBuffer status[0x%x]\n", (unsigned)s);
  }
  WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
}

}  // namespace

BOOLEAN Vmbridge_TxInit(vmbridge_info_t *xi) {
  KeInitializeSpinLock(&xi->tx_queue_lock);
  InitializeListHead(&xi->tx_queue);
  WriteUCharNoFence(&xi->tx_stopped, 0);
  xi->tx_free_slots = TX_FREE_SLOTS_START;
  // The elements are 32 bytes from nonpaged pool, and tx_lookaside_ready is set only after the
  // list is initialised.
  ExInitializeNPagedLookasideList(&xi->tx_elem_lookaside, nullptr, nullptr, 0, 32, VMBRIDGE_TAG, 0);
  xi->tx_lookaside_ready = 1;
  // There is one allocation map per port; the first map that cannot be created ends initialisation
  // with FALSE.
  for (int i = 0; i < PORT_COUNT; ++i) {
    xi->malloc_mem_map[i] = hashmap_create();
    if (!xi->malloc_mem_map[i]) {
      vmbridge_log("Vmbridge_TxInit", LOG_ERROR, "hashmap_create xi->malloc_mem_map[%d] failed!\n", i);
      return FALSE;
    }
  }
  KeInitializeSpinLock(&xi->malloc_mem_map_lock);
  KeInitializeSpinLock(&xi->exit_seen_lock);
  return TRUE;
}

BOOLEAN Vmbridge_RxInit(vmbridge_info_t *xi) {
  WriteUCharNoFence(&xi->dpc_stopped, 0);
  for (int i = 0; i < PORT_COUNT; ++i) {
    KeInitializeEvent(&xi->rx_event[i], SynchronizationEvent, FALSE);
    KeInitializeEvent(&xi->connect_event[i], SynchronizationEvent, FALSE);
    xi->rx_nums[i] = 0;
    xi->rx_nums_user[i] = 0;
  }
  KeInitializeSpinLock(&xi->rx_lock);
  KeInitializeSpinLock(&xi->appid_lock);
  KeInitializeSpinLock(&xi->exit_lock);
  KeInitializeSpinLock(&xi->bind_lock);
  KeInitializeSpinLock(&xi->accept_lock);
  KeInitializeSpinLock(&xi->evtchn_lock);
  xi->evtchn_allocated = 0;
  xi->evtchn_bound = 0;
  xi->rx_too_slow_limit = RX_TOO_SLOW_LIMIT;
  // The receive tables live in driver memory: 32 ports of 16384 entries.
  SIZE_T bytes = SIZE_T(PORT_COUNT) * sizeof(*xi->rx_table);
  xi->rx_table = static_cast<ioring_request_t (*)[RX_TABLE_SLOTS]>(
      ExAllocatePoolWithTag(NonPagedPool, bytes, VMBRIDGE_TAG));
  if (!xi->rx_table) return FALSE;
  RtlZeroMemory(xi->rx_table, bytes);
  return TRUE;
}

// Always returns FALSE. Runs at dispatch level and consumes the peer's requests under rx_lock; in
// this pass only power-off and heartbeat requests are acted on.
BOOLEAN vGPU_RxBufferCheck(vmbridge_info_t *xi) {
  if (!ReadUCharNoFence(&xi->connected) || ReadUCharNoFence(&xi->dpc_stopped)) return FALSE;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rx_lock, &lh);
  ioring_back_ring_t *r = &xi->rx_ring;
  if (!r->sring || ReadUCharNoFence(&xi->peer_broken)) {
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
    return FALSE;
  }
  for (;;) {
    ULONG rp = r->sring->req_prod;
    KeMemoryBarrier();
    // The peer may have at most a ring of requests that this side has not
    // answered yet: more would overwrite answers still to be read.
    if (rp - r->rsp_prod_pvt > r->nr_ents) {
      mark_peer_broken(xi, "req_prod", rp, r->req_cons);
      break;
    }
    ULONG i = r->req_cons;
    for (; i != rp; ++i) {
      // Each request is copied out of shared memory once, then judged.
      ioring_request_t req = r->sring->ring[i & (r->nr_ents - 1)].req;
      if (req.dst_port == INVALID_PORT) continue;
      // A power-off resets both rings, so the lock is released and the pass ends without storing
      // req_cons.
      if (req.flags == GPUVM_poweroff_data) {
        free_in_peervm_poweroff(xi);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
        return FALSE;
      }
      if (req.flags == GPUTXF_heartbeat_data) {
        KLOCK_QUEUE_HANDLE hh;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &hh);
        xi->heartbeat_seen = 1;
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&hh);
        // A reply goes out only once the destination vm id is known and the event channel is
        // ready. While the cached id is -1, refresh_dest_vmid reads it from the register. The
        // reply is pushed under rsp_lock.
        if (refresh_dest_vmid(xi) != -1 && ReadUCharNoFence(&xi->b_evtchn_has_ready)) {
          KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &hh);
          push_heartbeat_reply(xi);
          KeReleaseInStackQueuedSpinLockFromDpcLevel(&hh);
        }
        continue;
      }
      // Requests for ports are served by the data path; the rest are dropped.
    }
    // After a power-off seen during this pass, the shared and private request indexes both go back
    // to 0.
    if (ReadUCharNoFence(&xi->peer_poweroff)) {
      r->sring->req_prod = 0;
      r->req_cons = 0;
      KeMemoryBarrier();
      break;
    }
    r->req_cons = i;
    ULONG unconsumed = r->sring->req_prod - r->req_cons;
    if (unconsumed) continue;
    // Asking for a notification at the next index and then reading req_prod again catches a
    // request the peer published after the check above but before it saw the new req_event.
    // Without the re-read, such a request would sit until something else runs the consumer.
    r->sring->req_event = r->req_cons + 1;
    KeMemoryBarrier();
    if (r->sring->req_prod == r->req_cons) break;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return FALSE;
}

// Reads the peer's responses to this side's requests under tx_gc_lock. Each response gives one
// slot back to tx_free_slots, and a heartbeat reply on HEARTBEAT_PORT clears ack_wait_s and
// heartbeat_misses.
void vGPU_TxBufferGC(vmbridge_info_t *xi) {
  if (!ReadUCharNoFence(&xi->connected) || ReadUCharNoFence(&xi->tx_stopped)) return;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->tx_gc_lock, &lh);
  ioring_front_ring_t *r = &xi->tx_ring;
  while (r->sring && !ReadUCharNoFence(&xi->peer_broken)) {
    ULONG rp = r->sring->rsp_prod;
    KeMemoryBarrier();
    // The peer answers only what was asked: more responses than requests
    // pushed would hand out credit for slots that hold unread requests.
    ULONG issued = ReadULongNoFence(&r->req_prod_pvt);
    // Both differences are measured from rsp_cons, so wrap-around cancels out. Example: with
    // rsp_cons 5, req_prod_pvt 8 and rp 10, the test is 5 > 3, so the peer is marked broken.
    if (rp - r->rsp_cons > issued - r->rsp_cons) {
      mark_peer_broken(xi, "rsp_prod", rp, r->rsp_cons);
      break;
    }
    bool reset = false;
    for (ULONG i = r->rsp_cons; i != rp; ++i) {
      ioring_response_t rsp = r->sring->ring[i & (r->nr_ents - 1)].rsp;
      // The response's slot is free again, whatever it says.
      InterlockedIncrement(&xi->tx_free_slots);
      if (rsp.kind == GPURXF_heartbeat_reply && rsp.dst_port == HEARTBEAT_PORT) {
        KLOCK_QUEUE_HANDLE hh;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &hh);
        xi->ack_wait_s = 0;
        xi->heartbeat_misses = 0;
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&hh);
      }
      // A power-off seen here zeroes both response indexes and ends the pass without storing rp.
      if (ReadUCharNoFence(&xi->peer_poweroff)) {
        r->sring->rsp_prod = 0;
        r->rsp_cons = 0;
        KeMemoryBarrier();
        reset = true;
        break;
      }
    }
    if (reset) break;
    r->rsp_cons = rp;
    // This is the same ask-then-recheck as on the request side: responses published after
    // rsp_event was stored start another round.
    r->sring->rsp_event = rp + 1;
    KeMemoryBarrier();
    if (r->sring->rsp_prod == rp) break;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

// strtol stops at the first non-digit, so only the leading decimal offset is read; that offset's
// block goes back to the buddy pool.
int malloc_elem_gc_cb(void *element, void *context) {
  // A malloc element begins with its key text, the block's offset in decimal.
  buddy_free(static_cast<vmbridge_info_t *>(context), LONG(strtol(static_cast<const char *>(element), nullptr, 10)));
  return 0;
}

// Returns -1 for an out-of-range port or once shutting_down is set, and 0 after freeing. Under
// malloc_mem_map_lock, every recorded block is freed first and then the map's elements go back to
// the lookaside list; release_port runs after the lock is dropped.
int do_free_mem_of_handle(vmbridge_info_t *xi, LONG port) {
  if (port < 0 || port >= PORT_COUNT) return -1;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &lh);
  if (ReadUCharNoFence(&xi->shutting_down)) {
    KeReleaseInStackQueuedSpinLock(&lh);
    vmbridge_log("do_free_mem_of_handle", LOG_INFO, "[malloc_mem_map]enter into D0Exit!\n");
    return -1;
  }
  hashmap_iterate(xi->malloc_mem_map[port], malloc_elem_gc_cb, xi);
  hashmap_clear(xi->malloc_mem_map[port], free_lookaside_elem_cb, &xi->malloc_elem_lookaside);
  // The credit follows the ring's slots alone: the port's unanswered requests
  // still hold theirs until their answers are read.
  InterlockedExchange(&xi->tx_outstanding[port], 0);
  KeReleaseInStackQueuedSpinLock(&lh);
  release_port(xi, port);
  return 0;
}

// Frees a port's memory only on the second call for that port. Example: the first caller for port
// 3 sets exit_seen[3] to 1 and gets 0; the next caller finds 1 and runs do_free_mem_of_handle. The
// test and the mark share exit_seen_lock, so two callers cannot both find 0.
int try_free_mem_of_handle(vmbridge_info_t *xi, LONG port) {
  if (port < 0 || port >= PORT_COUNT) return 0;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->exit_seen_lock, &lh);
  if (xi->exit_seen[port] == 1) {
    KeReleaseInStackQueuedSpinLock(&lh);
    return do_free_mem_of_handle(xi, port);
  }
  xi->exit_seen[port] = 1;
  KeReleaseInStackQueuedSpinLock(&lh);
  return 0;
}

// The flag is set under exit_lock before anyone is woken, so a parked receive completed here, or a
// waiter woken through rx_event, already finds exit_flag at 1. A parked receive is completed
// first; the event is set only when none was retrieved.
void set_peer_exit_flag(vmbridge_info_t *xi, LONG port) {
  if (port < 0 || port >= PORT_COUNT) return;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->exit_lock, &lh);
  xi->exit_flag[port] = 1;
  SHORT flag = xi->exit_flag[port];
  KeReleaseInStackQueuedSpinLock(&lh);
  WDFREQUEST parked = nullptr;
  NTSTATUS s = STATUS_NO_MORE_ENTRIES;
  KeAcquireInStackQueuedSpinLock(&xi->port_queue_lock, &lh);
  if (xi->port_queue[port]) s = WdfIoQueueRetrieveNextRequest(xi->port_queue[port], &parked);
  KeReleaseInStackQueuedSpinLock(&lh);
  if (NT_SUCCESS(s)) exit_pending_request(parked);
  else KeSetEvent(&xi->rx_event[port], IO_NO_INCREMENT, FALSE);
  vmbridge_log("set_peer_exit_flag", LOG_INFO, "app in peer vm is not running or has exit, xi->exit_flag[%d]=%d!\n",
               (int)port, (int)flag);
}

// The order matters. peer_poweroff is set first, so the consumers' loops stop and zero their
// indexes. Then the rings are reset, and then tx_free_slots is restored under pool_lock.
void free_in_peervm_poweroff(vmbridge_info_t *xi) {
  const char *name = "free_in_peervm_poweroff";
  vmbridge_log(name, LOG_INFO, "ioring do clean when peer vm poweroff or reboot!\n");
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
  WriteUCharNoFence(&xi->peer_poweroff, 1);
  KeReleaseInStackQueuedSpinLock(&lh);
  reset_rings_for_poweroff(xi);
  vmbridge_log(name, LOG_INFO, "mempool start to reinit when peer vm poweroff or reboot!\n");
  ULONGLONG free_bytes = 0;
  ULONGLONG capacity = 0;
  KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
  if (xi->mempool) {
    free_bytes = buddy_free_bytes(xi->mempool->buddy);
    // The capacity is 2 to the power pool_order. Example: pool_order 20 gives 0x100000; with
    // 0xF0000 free, the warning reports 0x10000 bytes left.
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
  // Setting -1 makes the next refresh_dest_vmid read the peer's id from the register again.
  WriteNoFence(&xi->i_dest_vmid, -1);
  evtchn_close(xi);
  restart_evtchn_timer(xi);
}
