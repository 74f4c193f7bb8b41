// The transmit path: its set-up, the consumer of the responses on the own
// request ring, and the release of a port's blocks.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

BOOLEAN Vmbridge_TxInit(vmbridge_info_t *xi) {
  KeInitializeSpinLock(&xi->tx_queue_lock);
  InitializeListHead(&xi->tx_queue);
  WriteUCharNoFence(&xi->tx_stopped, 0);
  xi->tx_free_slots = TX_FREE_SLOTS_START;
  ExInitializeNPagedLookasideList(&xi->tx_elem_lookaside, nullptr, nullptr, 0, 32, VMBRIDGE_TAG, 0);
  xi->tx_lookaside_ready = 1;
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
    r->sring->rsp_event = rp + 1;
    KeMemoryBarrier();
    if (r->sring->rsp_prod == rp) break;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

int malloc_elem_gc_cb(void *element, void *context) {
  // A malloc element begins with its key text, the block's offset in decimal.
  buddy_free(static_cast<vmbridge_info_t *>(context), LONG(strtol(static_cast<const char *>(element), nullptr, 10)));
  return 0;
}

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
