// The shared rings: layout, attachment by role, and the two push operations.
#include "sharedmem/driver/rings.h"

#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

ULONG ring_entries_for(ULONG bytes) {
  ULONG n = (bytes - 64) / sizeof(ioring_entry_t);
  ULONG p = 1;
  while (p * 2 <= n) p *= 2;
  return p;
}

void ring_init_shared(ioring_sring_t *s) {
  s->req_prod = 0;
  s->rsp_prod = 0;
  s->req_event = 1;
  s->rsp_event = 1;
  RtlZeroMemory(s->reserved, sizeof(s->reserved));
  KeMemoryBarrier();
}

void ring_attach_front(ioring_front_ring_t *r, ioring_sring_t *s, ULONG bytes) {
  r->req_prod_pvt = 0;
  r->rsp_cons = 0;
  r->nr_ents = ring_entries_for(bytes);
  r->sring = s;
}

void ring_attach_back(ioring_back_ring_t *r, ioring_sring_t *s, ULONG bytes) {
  r->rsp_prod_pvt = 0;
  r->req_cons = 0;
  r->nr_ents = ring_entries_for(bytes);
  r->sring = s;
  r->req_event_pvt = 1;  // as ring_init_shared leaves it
}

void ring_attach_by_role(vmbridge_info_t *xi) {
  auto *first = reinterpret_cast<ioring_sring_t *>(xi->vmbridge_device_info.ioring);
  auto *second = reinterpret_cast<ioring_sring_t *>(xi->vmbridge_device_info.ioring + IORING_HALF_SIZE);
  ring_init_shared(first);
  ring_init_shared(second);
  // The first ring carries the appvm's requests, the second the GSD VM's.
  ioring_sring_t *own = g_is_gsd ? second : first;
  ioring_sring_t *peer = g_is_gsd ? first : second;
  // Under the push locks: a client's push may look at the ring meanwhile.
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->tx_ring_lock, &lh);
  ring_attach_front(&xi->tx_ring, own, IORING_HALF_SIZE);
  KeReleaseInStackQueuedSpinLock(&lh);
  KeAcquireInStackQueuedSpinLock(&xi->rsp_lock, &lh);
  ring_attach_back(&xi->rx_ring, peer, IORING_HALF_SIZE);
  KeReleaseInStackQueuedSpinLock(&lh);
  WriteUCharNoFence(&xi->peer_broken, 0);
}

void ring_detach(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->tx_ring_lock, &lh);
  xi->tx_ring.sring = nullptr;
  KeReleaseInStackQueuedSpinLock(&lh);
  KeAcquireInStackQueuedSpinLock(&xi->rsp_lock, &lh);
  xi->rx_ring.sring = nullptr;
  KeReleaseInStackQueuedSpinLock(&lh);
}

namespace {

// Stores `now` into a shared producer index only while it still holds
// `was`, the value the push read and checked: a restart the peer stored in
// between stays. TRUE when stored.
bool publish_index(volatile ULONG *index, ULONG now, ULONG was) {
  return ULONG(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(index), LONG(now), LONG(was))) == was;
}

// A request finds the ring started afresh by the peer and not followed yet.
void refuse_on_restarted_ring(BOOLEAN *no_room) {
  if (no_room) *no_room = TRUE;
  else vmbridge_log("VGPU_PutCbOnRing", LOG_WARNING, "the peer vm started the ring again: nothing pushed!\n");
}

}  // namespace

BOOLEAN VGPU_PutCbOnRing(vmbridge_info_t *xi, SHORT src_port, SHORT dst_port, USHORT flags, ULONG offset,
                         ULONG size, notify_rule_t rule, BOOLEAN *no_room) {
  // What a request of this kind must leave free (TX_CONTROL_RESERVE): the
  // one test of the reserve, for direct pushes and queue drains alike.
  LONG keep = flags == GPUTXF_tx_data || flags == GPUTXF_udp_data ? TX_CONTROL_RESERVE : 0;
  if (no_room) *no_room = FALSE;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->tx_ring_lock, &lh);
  ioring_front_ring_t *r = &xi->tx_ring;
  BOOLEAN written = FALSE;
  ULONG idx = 0;
  // The shared index as the peer may have left it, read once.
  ULONG published = r->sring ? r->sring->req_prod : 0;
  bool restarted = false;
  if (ReadNoFence(&xi->suspending) || !r->sring) {
    vmbridge_log("VGPU_PutCbOnRing", LOG_ERROR, "VM is doing suspend now!\n");
  } else if ((restarted = published != ReadULongNoFence(&r->req_prod_pvt))) {
    // Not what this side last published: the peer started the ring afresh
    // and the consumer has not followed yet. Published now, the index would
    // hand the peer what this side's earlier session left in the slots
    // before it. Nothing is written or published; the request waits or
    // fails as on a full ring.
    refuse_on_restarted_ring(no_room);
  } else if (InterlockedDecrement(&xi->tx_free_slots) < keep) {
    // Every slot this kind may take holds a request or a response this
    // side has not read yet.
    InterlockedIncrement(&xi->tx_free_slots);
    // A caller that asks tries the same request again later, and says so itself.
    if (no_room) *no_room = TRUE;
    else vmbridge_log("VGPU_PutCbOnRing", LOG_WARNING, "the ring is full!\n");
  } else {
    written = TRUE;
    idx = ULONG(InterlockedExchangeAdd(reinterpret_cast<volatile LONG *>(&r->req_prod_pvt), 1));
    ioring_request_t *req = &r->sring->ring[idx & (r->nr_ents - 1)].req;
    req->src_port = src_port;
    req->dst_port = dst_port;
    req->flags = flags;
    req->offset = offset;
    req->size = size;
  }
  bool notify = rule != NOTIFY_TESTED && !restarted;
  if (r->sring && !restarted) {
    ULONG old = published;
    KeMemoryBarrier();
    ULONG now = r->req_prod_pvt;
    if (publish_index(&r->sring->req_prod, now, old)) {
      KeMemoryBarrier();
      if (rule == NOTIFY_TESTED) notify = ULONG(now - r->sring->req_event) < ULONG(now - old);
    } else {
      // The peer started the ring afresh after the check: a request is
      // taken back whole, as if the check had seen it.
      notify = false;
      if (written) {
        InterlockedExchange(reinterpret_cast<volatile LONG *>(&r->req_prod_pvt), LONG(idx));
        InterlockedIncrement(&xi->tx_free_slots);
        written = FALSE;
        refuse_on_restarted_ring(no_room);
      }
    }
  }
  if (rule == NOTIFY_ALWAYS_BEFORE_UNLOCK && notify) notify_peer(xi);
  KeReleaseInStackQueuedSpinLock(&lh);
  if (rule != NOTIFY_ALWAYS_BEFORE_UNLOCK && notify) notify_peer(xi);
  return written;
}

bool back_ring_restarted(const ioring_back_ring_t *r) {
  return r->sring->rsp_prod != ReadULongNoFence(&r->rsp_prod_pvt) || r->sring->req_event != r->req_event_pvt;
}

BOOLEAN ask_for_requests(vmbridge_info_t *xi, ULONG index) {
  // Under rsp_lock: a push compares the shared value with this side's copy
  // there, and must never see the one changed without the other.
  ioring_back_ring_t *r = &xi->rx_ring;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &lh);
  BOOLEAN stored = publish_index(&r->sring->req_event, index, r->req_event_pvt);
  if (stored) r->req_event_pvt = index;
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return stored;
}

// Fills the next response entry and publishes it; notifies the peer always,
// or only when it asked to be (tested).
static void push_response(vmbridge_info_t *xi, SHORT src_port, SHORT dst_port, ULONG offset, SHORT kind,
                          bool tested) {
  ioring_back_ring_t *r = &xi->rx_ring;
  // Started afresh by the peer and not followed yet: the ring is owed
  // nothing of the session before, and every answer made now is for a
  // request of that one. Nothing is written or published.
  if (back_ring_restarted(r)) return;
  ULONG old = ReadULongNoFence(&r->rsp_prod_pvt);
  ioring_response_t *rsp = &r->sring->ring[r->rsp_prod_pvt & (r->nr_ents - 1)].rsp;
  rsp->src_port = src_port;
  rsp->dst_port = dst_port;
  rsp->offset = offset;
  rsp->kind = kind;
  InterlockedIncrement(reinterpret_cast<volatile LONG *>(&r->rsp_prod_pvt));
  KeMemoryBarrier();
  ULONG now = r->rsp_prod_pvt;
  // Started afresh after the check: the answer is taken back unpublished.
  // A side that has answered nothing yet finds its answer index as the
  // fresh ring has it, and sees the restart only in req_event, looked at
  // once the answer is out.
  if (!publish_index(&r->sring->rsp_prod, now, old)) {
    InterlockedDecrement(reinterpret_cast<volatile LONG *>(&r->rsp_prod_pvt));
    return;
  }
  if (r->sring->req_event != r->req_event_pvt) {
    publish_index(&r->sring->rsp_prod, old, now);
    InterlockedDecrement(reinterpret_cast<volatile LONG *>(&r->rsp_prod_pvt));
    return;
  }
  KeMemoryBarrier();
  if (!tested || ULONG(now - r->sring->rsp_event) < ULONG(now - old)) notify_peer(xi);
}

void make_rx_response(vmbridge_info_t *xi, SHORT src_port, SHORT dst_port, ULONG offset, SHORT kind) {
  if (ReadNoFence(&xi->suspending) || !xi->rx_ring.sring) {
    vmbridge_log("make_rx_response", LOG_ERROR, "VM is doing suspend now!\n");
    return;
  }
  if (dst_port == INVALID_PORT) {
    if (kind != GPUIF_RSP_FOR_MISSED) return;
    vmbridge_log("make_rx_response", LOG_WARNING, "iPeerPort == -1 when make GPUIF_RSP_FOR_MISSED response\n");
  }
  push_response(xi, src_port, dst_port, offset, kind, true);
}

void respond_at_dpc_level(vmbridge_info_t *xi, SHORT src_port, SHORT dst_port, ULONG offset, SHORT kind) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &lh);
  make_rx_response(xi, src_port, dst_port, offset, kind);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

void push_heartbeat_reply(vmbridge_info_t *xi) {
  // Nothing goes onto a ring that is being taken away.
  if (!xi->rx_ring.sring || ReadNoFence(&xi->suspending)) return;
  push_response(xi, HEARTBEAT_PORT, HEARTBEAT_PORT, 0, GPURXF_heartbeat_reply, false);
}

// The peer published an index outside what the ring discipline allows.
void mark_peer_broken(vmbridge_info_t *xi, const char *index, ULONG prod, ULONG cons) {
  WriteUCharNoFence(&xi->peer_broken, 1);
  vmbridge_log("vmbridge_rings", LOG_ERROR, "the peer VM wrote %s=%lu against cons=%lu: its rings are not read!\n", index,
               (unsigned long)prod, (unsigned long)cons);
}
