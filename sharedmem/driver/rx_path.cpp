// The receive path: its set-up and the consumer of the peer's requests.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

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
        if (refresh_dest_vmid(xi) != -1 && ReadUCharNoFence(&xi->b_evtchn_has_ready)) {
          KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &hh);
          push_heartbeat_reply(xi);
          KeReleaseInStackQueuedSpinLockFromDpcLevel(&hh);
        }
        continue;
      }
      // Requests for ports are served by the data path; the rest are dropped.
    }
    if (ReadUCharNoFence(&xi->peer_poweroff)) {
      r->sring->req_prod = 0;
      r->req_cons = 0;
      KeMemoryBarrier();
      break;
    }
    r->req_cons = i;
    ULONG unconsumed = r->sring->req_prod - r->req_cons;
    if (unconsumed) continue;
    r->sring->req_event = r->req_cons + 1;
    KeMemoryBarrier();
    if (r->sring->req_prod == r->req_cons) break;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return FALSE;
}
