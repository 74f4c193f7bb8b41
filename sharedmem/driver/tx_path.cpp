// The transmit path: its set-up, the consumer of the responses on the own
// request ring, and the release of a port's blocks.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/port_state.h"

namespace {

// A queued request for the own ring.
typedef struct _tx_elem_t {
  LIST_ENTRY links;
  SHORT src_port;
  SHORT dst_port;
  ULONG offset;
  USHORT flags;
  ULONG size;
} tx_elem_t;

// The one read of a response slot, written by the peer.
void read_response_once(ioring_front_ring_t *r, ULONG index, ioring_response_t *out) {
  const volatile ioring_response_t *slot = &r->sring->ring[index & (r->nr_ents - 1)].rsp;
  out->src_port = slot->src_port;
  out->dst_port = slot->dst_port;
  out->offset = slot->offset;
  out->kind = slot->kind;
}

bool lent(UCHAR sent) { return sent == BLOCK_SENT_CONNECTION || sent == BLOCK_SENT_DATAGRAM; }

// A block the port lent to the peer comes back: to the pool, once. The last
// lent block of a closed port lets the port go. A reply for any other block
// (not handed out, not sent, or sent where nobody answers) is a hostile or
// stale one: it is counted and changes nothing.
void free_reply(vmbridge_info_t *xi, LONG port, ULONG offset) {
  CHAR key[64];
  if (!NT_SUCCESS(RtlStringCbPrintfA(key, sizeof(key), "%lu", (unsigned long)offset))) return;
  void *v = nullptr;
  bool leaving = false, found = false, drained = false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->malloc_mem_map_lock, &lh);
  leaving = ReadUCharNoFence(&xi->shutting_down) || !xi->malloc_mem_map[port];
  if (!leaving && hashmap_get(xi->malloc_mem_map[port], key, &v) == HM_OK &&
      lent(static_cast<malloc_mem_elem_t *>(v)->sent)) {
    found = hashmap_remove(xi->malloc_mem_map[port], key, nullptr) == HM_OK;
    drained = found && xi->draining[port] && xi->malloc_mem_map[port]->size == 0;
    if (drained) xi->draining[port] = 0;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  if (leaving) return;
  if (!found) {
    InterlockedIncrement(&xi->stale_free_replies);
    return;
  }
  InterlockedDecrement(&xi->tx_outstanding[port]);
  buddy_free(xi, static_cast<malloc_mem_elem_t *>(v)->offset);
  ExFreeToNPagedLookasideList(&xi->malloc_elem_lookaside, v);
  if (drained) release_port(xi, port);
}

// The peer port `from` accepted a connect of `port`: the port's connection,
// or a session nobody here asked for any more (the connect went to another
// peer port since, or the port's handle is gone), which gets its exit at
// once and is never kept for a later connect or binding.
void connect_reply(vmbridge_info_t *xi, LONG port, SHORT from) {
  ConnResult c = change_connection(xi, port, kConnReply, from);
  if (c == kConnMisfits) {
    if (from >= 0 && from < PORT_COUNT) {
      VGPU_PutCbOnRing(xi, SHORT(port), from, GPUTXF_exit_data, 0, 0, NOTIFY_ALWAYS_AFTER_UNLOCK);
    }
    return;
  }
  InterlockedDecrement(&xi->tx_outstanding[port]);
  KeSetEvent(&xi->connect_event[port], IO_NO_INCREMENT, FALSE);
}

// What one response means to this side. Its port indexes nothing before it
// is known to be one of the 32.
void take_response(vmbridge_info_t *xi, const ioring_response_t &rsp) {
  LONG port = rsp.dst_port;
  bool real_port = port >= 0 && port < PORT_COUNT;
  switch (rsp.kind) {
    case GPURXF_heartbeat_reply:
      if (port == HEARTBEAT_PORT) {
        KLOCK_QUEUE_HANDLE hh;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &hh);
        xi->ack_wait_s = 0;
        xi->heartbeat_misses = 0;
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&hh);
      }
      break;
    case GPURXF_connect_reply:
      if (real_port) connect_reply(xi, port, rsp.src_port);
      break;
    case GPURXF_free_reply:
      if (real_port) free_reply(xi, port, rsp.offset);
      break;
    default:
      break;
  }
}

// The block at user address `addr` of the caller's own-pool mapping, if the
// port was given it and has not sent it yet: marked sent `how`. Its offset
// and size in *offset and *size.
bool take_block_to_send(vmbridge_info_t *xi, LONG port, PFILE_CONTEXT fc, ULONGLONG addr, LONG *offset, ULONG *size,
                        UCHAR how) {
  ULONGLONG base = ULONGLONG((ULONG_PTR)fc->tx_mappedUserMem);
  if (addr < base || addr - base >= ULONGLONG(fc->tx_len)) return false;
  CHAR key[64];
  if (!NT_SUCCESS(RtlStringCbPrintfA(key, sizeof(key), "%lu", (unsigned long)ULONG(addr - base)))) return false;
  bool ok = false;
  void *v = nullptr;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &lh);
  if (xi->malloc_mem_map[port] && hashmap_get(xi->malloc_mem_map[port], key, &v) == HM_OK) {
    auto *e = static_cast<malloc_mem_elem_t *>(v);
    if (e->sent == BLOCK_UNSENT) {
      e->sent = how;
      *offset = e->offset;
      *size = e->size;
      ok = true;
    }
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  return ok;
}

// A block whose request did not reach the ring may be sent again.
void unmark_sent(vmbridge_info_t *xi, LONG port, LONG offset) {
  CHAR key[64];
  RtlStringCbPrintfA(key, sizeof(key), "%lu", (unsigned long)ULONG(offset));
  void *v = nullptr;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &lh);
  if (xi->malloc_mem_map[port] && hashmap_get(xi->malloc_mem_map[port], key, &v) == HM_OK) {
    static_cast<malloc_mem_elem_t *>(v)->sent = BLOCK_UNSENT;
  }
  KeReleaseInStackQueuedSpinLock(&lh);
}

// The elements of tx_queue sent from `port` (every element for -1) back to
// their list; their blocks never reached the ring and are unsent again, and
// their ports wait for no answer to them. The caller holds tx_queue_lock.
void free_queued(vmbridge_info_t *xi, LONG port) {
  for (PLIST_ENTRY l = xi->tx_queue.Flink; l != &xi->tx_queue;) {
    auto *e = CONTAINING_RECORD(l, tx_elem_t, links);
    l = l->Flink;
    if (port != -1 && e->src_port != port) continue;
    RemoveEntryList(&e->links);
    if (e->src_port >= 0 && e->src_port < PORT_COUNT) {
      unmark_sent(xi, e->src_port, LONG(e->offset));
      InterlockedDecrement(&xi->tx_outstanding[e->src_port]);
    }
    ExFreeToNPagedLookasideList(&xi->tx_elem_lookaside, e);
  }
}

// Holds tx_queue_lock, then malloc_mem_map_lock, once the port's queued
// transmits are back with the port unsent. A send marks its block sent and
// queues or pushes it under tx_queue_lock: a sweep of the port's blocks
// under this hold finds none of them marked and not yet queued or pushed.
class PortBlocksHold {
 public:
  PortBlocksHold(vmbridge_info_t *xi, LONG port) {
    KeAcquireInStackQueuedSpinLock(&xi->tx_queue_lock, &queue_);
    free_queued(xi, port);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->malloc_mem_map_lock, &map_);
  }
  ~PortBlocksHold() {
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&map_);
    KeReleaseInStackQueuedSpinLock(&queue_);
  }
  PortBlocksHold(const PortBlocksHold &) = delete;
  PortBlocksHold &operator=(const PortBlocksHold &) = delete;

 private:
  KLOCK_QUEUE_HANDLE queue_, map_;
};

// The peer VM went and its clean-up has begun (set before the gone peer's
// blocks are swept, cleared by the next handshake): a block sent from here
// on would be lent to nobody, on rings about to start again. Every send
// looks under tx_queue_lock, where the clean-ups drop what waits to go.
bool peer_vm_gone(vmbridge_info_t *xi) { return ReadUCharNoFence(&xi->peer_poweroff) != 0; }

// Marks the block at user address `addr` sent and queues its request for
// the ring; the status the send gives. The caller holds tx_queue_lock and
// has found that the port may send (no exit of either side).
int queue_block(vmbridge_info_t *xi, LONG p, PFILE_CONTEXT fc, ULONGLONG addr) {
  // Queued now, the block would be dropped unsent by the drain.
  if (peer_vm_gone(xi)) return DEST_VM_ABSENT;
  // Without a connection the request names no port of the peer: nobody
  // answers it, and the block is not the peer's.
  SHORT dst = peer_port_of(xi, p);
  LONG offset = 0;
  ULONG size = 0;
  if (!take_block_to_send(xi, p, fc, addr, &offset, &size,
                          dst == INVALID_PORT ? BLOCK_SENT_NOWHERE : BLOCK_SENT_CONNECTION)) {
    return BAD_OFFSET;
  }
  int status = XFER_OK;
  if (ReadUCharNoFence(&xi->shutting_down)) {
    status = SHUTTING_DOWN;
  } else if (auto *e = static_cast<tx_elem_t *>(ExAllocateFromNPagedLookasideList(&xi->tx_elem_lookaside))) {
    e->src_port = SHORT(p);
    e->dst_port = dst;
    e->offset = ULONG(offset);
    e->flags = GPUTXF_tx_data;
    e->size = 0;
    InterlockedIncrement(&xi->tx_outstanding[p]);
    InsertTailList(&xi->tx_queue, &e->links);
    vGPU_SendQueuedPackets(xi);
  } else {
    status = ELEM_ALLOC_FAILED;
  }
  if (status != XFER_OK) unmark_sent(xi, p, offset);
  return status;
}

// What sending a datagram came to.
enum DatagramResult {
  kPushed,
  kHandleClosed,  // the handle is being closed: its port may be another's soon
  kPeerGone,      // the peer VM went: its blocks are being taken back
  kNotOwnBlock,   // not a block the port was given and has not sent
  kTooLong,       // the length runs past the block
  kNotPushed,     // the ring took nothing (no room, suspending)
};

// Marks the datagram's block sent and pushes it in one step; the caller
// holds tx_queue_lock, where the sweeps of a port's blocks run and the peer
// clean-ups drop what waits to go: the block is either lent to the peer on
// the ring it went out on, where they find it sent, or stays the port's,
// unsent. Its size in *size once it was found.
DatagramResult push_datagram(vmbridge_info_t *xi, LONG p, PFILE_CONTEXT fc, const input_sendTo_info &info,
                             ULONG *size) {
  if (peer_vm_gone(xi)) return kPeerGone;
  LONG offset = 0;
  if (!take_block_to_send(xi, p, fc, info.addr, &offset, size, BLOCK_SENT_DATAGRAM)) return kNotOwnBlock;
  DatagramResult r = kPushed;
  // The length travels to the receiver, who reads that much behind the
  // block's head: it stays within the block this port was given.
  if (info.len < 0 || ULONG(info.len) > *size) {
    r = kTooLong;
  } else if (!VGPU_PutCbOnRing(xi, SHORT(p), SHORT(info.peer_port & 0xFFFF), GPUTXF_udp_data, ULONG(offset),
                               ULONG(info.len), NOTIFY_ALWAYS_BEFORE_UNLOCK)) {
    r = kNotPushed;
  }
  if (r == kPushed) InterlockedIncrement(&xi->tx_outstanding[p]);
  else unmark_sent(xi, p, offset);
  return r;
}

}  // namespace

void vGPU_SendQueuedPackets(vmbridge_info_t *xi) {
  // Queued for the peer that powered off: its successor would take them for
  // its own ports, on rings it starts afresh.
  if (ReadUCharNoFence(&xi->peer_poweroff)) {
    free_queued(xi, -1);
    return;
  }
  while (!IsListEmpty(&xi->tx_queue)) {
    auto *e = CONTAINING_RECORD(xi->tx_queue.Flink, tx_elem_t, links);
    BOOLEAN no_room = FALSE;
    VGPU_PutCbOnRing(xi, e->src_port, e->dst_port, e->flags, e->offset, e->size, NOTIFY_TESTED, &no_room);
    // No slot a block may take is free: the element keeps its place until
    // credit comes back. (One that a ring going away refused is lost with it.)
    if (no_room) {
      vmbridge_log("vGPU_SendQueuedPackets", LOG_WARNING, "NO_ROOM!\n");
      return;
    }
    RemoveHeadList(&xi->tx_queue);
    ExFreeToNPagedLookasideList(&xi->tx_elem_lookaside, e);
  }
}

void drop_queued_transmits(vmbridge_info_t *xi, LONG port) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->tx_queue_lock, &lh);
  free_queued(xi, port);
  KeReleaseInStackQueuedSpinLock(&lh);
}

void ioCtlTx(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength) {
  const char *name = "ioCtlTx";
  vmbridge_info_t *xi = context_of(Queue);
  auto *out = static_cast<send_output_info_t *>(output_record(
      Request, sizeof(send_output_info_t), name,
      "sizeof(send_output_info_t)(%d) > stOutputLen(%d), InputBufferlength = %d, OutputBufferLength = %d\n",
      InputBufferLength, OutputBufferLength));
  if (!out) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  auto refuse = [&](int status) {
    out->status = status;
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
  };
  if (refresh_dest_vmid(xi) == -1) return refuse(DEST_VM_ABSENT);
  if (!ReadUCharNoFence(&xi->b_evtchn_has_ready)) return refuse(EVTCHN_NOT_READY);
  LONG p = bound_port(xi, Request, false);
  if (p < 0) return refuse(APP_NOT_BOUND);
  int status = port_exit_status(xi, p);
  if (status != XFER_OK) {
    log_port_exit(name, status);
    return refuse(status);
  }
  PVOID in = nullptr;
  if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, sizeof(input_tx_info), &in, nullptr))) {
    return refuse(BAD_INPUT_BUFFER);
  }
  input_tx_info info;
  RtlCopyMemory(&info, in, sizeof(info));
  PFILE_CONTEXT fc = GetFileContext(WdfRequestGetFileObject(Request));
  // The port's exits and its peer port are read again, and the block marked
  // sent and queued, in one step of the handle under tx_queue_lock: a send
  // is wholly before a clean-up's queue drop or sees what the clean-up set
  // (the exits the peer clean-ups set, which hold no step of the handle out,
  // are final only under that lock), and a handle being closed sends nothing.
  status = LOCAL_APP_EXIT;
  handle_step_under(fc, &xi->tx_queue_lock, [&] {
    status = port_exit_status(xi, p);
    if (status == XFER_OK) status = queue_block(xi, p, fc, info.addr);
  });
  if (status == LOCAL_APP_EXIT || status == REMOTE_APP_EXIT) log_port_exit(name, status);
  if (status == BAD_OFFSET) {
    vmbridge_log(name, LOG_ERROR, "lUserVaOffset=%d, (lUserVaOffset < 0 or lUserVaOffset >= %d)\n",
                 (int)LONG(info.addr - ULONGLONG((ULONG_PTR)fc->tx_mappedUserMem)), (int)fc->tx_len - 1);
  }
  if (status == DEST_VM_ABSENT) vmbridge_log(name, LOG_INFO, "the peer vm is gone: no block from port %d!\n", (int)p);
  if (status == SHUTTING_DOWN) vmbridge_log(name, LOG_INFO, "ignore tx, is shutting_down!\n");
  if (status == ELEM_ALLOC_FAILED) vmbridge_log(name, LOG_ERROR, "failed to malloc sb!\n");
  if (status != XFER_OK) return refuse(status);
  out->status = XFER_OK;
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(send_output_info_t));
}

void ioCtlSendTo(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlSendTo";
  vmbridge_info_t *xi = context_of(Queue);
  LONG p = -1;
  if (refresh_dest_vmid(xi) == -1 || !ReadUCharNoFence(&xi->b_evtchn_has_ready) ||
      (p = bound_port(xi, Request, false)) < 0) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  PVOID in = nullptr;
  NTSTATUS s = WdfRequestRetrieveInputBuffer(Request, sizeof(input_sendTo_info), &in, nullptr);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveInputBuffer status[0x%x]\n", (unsigned)s);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  input_sendTo_info info;
  RtlCopyMemory(&info, in, sizeof(info));
  if (info.addr == 0) {
    vmbridge_log(name, LOG_ERROR, "input_sendTo_info.addr is NULL(ownPort:%d, peerPort:%d)\n", (int)info.ulOwnPort,
                 (int)info.peer_port);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  if (info.ulOwnPort != ULONG(p)) {
    vmbridge_log(name, LOG_ERROR, "input ulOwnPort:%d error, should be %d\n", (int)info.ulOwnPort, (int)p);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  PFILE_CONTEXT fc = GetFileContext(WdfRequestGetFileObject(Request));
  ULONG size = 0;
  DatagramResult r = kHandleClosed;
  handle_step_under(fc, &xi->tx_queue_lock, [&] { r = push_datagram(xi, p, fc, info, &size); });
  switch (r) {
    case kPushed:
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case kHandleClosed:
      log_port_exit(name, LOCAL_APP_EXIT);
      break;
    case kPeerGone:
      vmbridge_log(name, LOG_INFO, "the peer vm is gone: no datagram from port %d!\n", (int)p);
      break;
    case kNotOwnBlock:
      vmbridge_log(name, LOG_ERROR,
                   "lUserVaOffset < 0, input_sendTo_info.addr:%p, fileContext->tx_mappedUserMem:%p\n",
                   (void *)(ULONG_PTR)info.addr, fc->tx_mappedUserMem);
      break;
    case kTooLong:
      vmbridge_log(name, LOG_ERROR, "datagram length %d beyond its block of %lu bytes!\n", (int)info.len,
                   (unsigned long)size);
      break;
    case kNotPushed:
      break;
  }
  WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
}

BOOLEAN Vmbridge_TxInit(vmbridge_info_t *xi) {
  KeInitializeSpinLock(&xi->tx_queue_lock);
  InitializeListHead(&xi->tx_queue);
  WriteUCharNoFence(&xi->tx_stopped, 0);
  xi->tx_free_slots = TX_FREE_SLOTS_START;
  ExInitializeNPagedLookasideList(&xi->tx_elem_lookaside, nullptr, nullptr, 0, sizeof(tx_elem_t), VMBRIDGE_TAG, 0);
  xi->tx_lookaside_ready = 1;
  for (int i = 0; i < PORT_COUNT; ++i) {
    xi->draining[i] = 0;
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
      ioring_response_t rsp;
      read_response_once(r, i, &rsp);
      // The response's slot is free again, whatever it says.
      InterlockedIncrement(&xi->tx_free_slots);
      take_response(xi, rsp);
      if (ReadUCharNoFence(&xi->peer_poweroff)) {
        r->sring->rsp_prod = 0;
        r->rsp_cons = 0;
        KeMemoryBarrier();
        reset = true;
        break;
      }
    }
    if (reset) {
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
      return;
    }
    r->rsp_cons = rp;
    r->sring->rsp_event = rp + 1;
    KeMemoryBarrier();
    if (r->sring->rsp_prod == rp) break;
  }
  // Credit came back: what waits in the queue goes out now.
  if (!ReadUCharNoFence(&xi->tx_stopped)) {
    KLOCK_QUEUE_HANDLE qh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->tx_queue_lock, &qh);
    vGPU_SendQueuedPackets(xi);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&qh);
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
  bool leaving = false;
  {
    // A queued request must not name a block that is back in the pool.
    PortBlocksHold hold(xi, port);
    leaving = ReadUCharNoFence(&xi->shutting_down) != 0;
    if (!leaving) {
      hashmap_iterate(xi->malloc_mem_map[port], malloc_elem_gc_cb, xi);
      hashmap_clear(xi->malloc_mem_map[port], free_lookaside_elem_cb, &xi->malloc_elem_lookaside);
      xi->draining[port] = 0;
      // The credit follows the ring's slots alone: the port's unanswered
      // requests still hold theirs until their answers are read.
      InterlockedExchange(&xi->tx_outstanding[port], 0);
    }
  }
  if (leaving) {
    vmbridge_log("do_free_mem_of_handle", LOG_INFO, "[malloc_mem_map]enter into D0Exit!\n");
    return -1;
  }
  release_port(xi, port);
  return 0;
}

int try_free_mem_of_handle(vmbridge_info_t *xi, LONG port, UCHAR which) {
  if (port < 0 || port >= PORT_COUNT) return 0;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->exit_seen_lock, &lh);
  // A second exit of the same side (two exit requests from the peer) is not
  // the other side's: the port's blocks stay until that one comes.
  xi->exit_seen[port] |= which;
  bool both = xi->exit_seen[port] == (EXIT_SEEN_LOCAL | EXIT_SEEN_PEER);
  if (both) xi->exit_seen[port] = 0;
  KeReleaseInStackQueuedSpinLock(&lh);
  if (both) free_closed_port(xi, port);
  return 0;
}

namespace {

// The blocks of one port that a sweep gives back to the pool.
struct block_sweep {
  vmbridge_info_t *xi;
  LONG port;
  bool (*goes)(UCHAR sent);
};

int sweep_block(void *element, void *argument) {
  auto *e = static_cast<malloc_mem_elem_t *>(element);
  auto *sweep = static_cast<block_sweep *>(argument);
  if (!sweep->goes(e->sent)) return 0;
  if (e->sent != BLOCK_UNSENT) InterlockedDecrement(&sweep->xi->tx_outstanding[sweep->port]);
  buddy_free(sweep->xi, e->offset);
  ExFreeToNPagedLookasideList(&sweep->xi->malloc_elem_lookaside, e);
  return 1;
}

// Gives back the port's blocks that `goes` names; true while blocks are
// left. The caller holds malloc_mem_map_lock.
bool sweep_port(vmbridge_info_t *xi, LONG port, bool (*goes)(UCHAR sent)) {
  block_sweep sweep{xi, port, goes};
  hashmap_remove_where(xi->malloc_mem_map[port], sweep_block, &sweep);
  return xi->malloc_mem_map[port]->size > 0;
}

bool not_lent(UCHAR sent) { return !lent(sent); }
bool sent_at_all(UCHAR sent) { return sent != BLOCK_UNSENT; }

}  // namespace

void free_closed_port(vmbridge_info_t *xi, LONG port) {
  if (port < 0 || port >= PORT_COUNT) return;
  bool leaving = false, waits = false;
  {
    // What waits in the queue never reached the peer: it goes with the rest.
    PortBlocksHold hold(xi, port);
    leaving = ReadUCharNoFence(&xi->shutting_down) || !xi->malloc_mem_map[port];
    if (!leaving) {
      waits = sweep_port(xi, port, not_lent);
      xi->draining[port] = waits;
      if (!waits) InterlockedExchange(&xi->tx_outstanding[port], 0);
    }
  }
  if (leaving) {
    vmbridge_log("do_free_mem_of_handle", LOG_INFO, "[malloc_mem_map]enter into D0Exit!\n");
    return;
  }
  if (!waits) release_port(xi, port);
}

void free_lent_blocks(vmbridge_info_t *xi, LONG port) {
  if (port < 0 || port >= PORT_COUNT) return;
  // A block still queued never reached the peer: it stays the handle's, unsent.
  PortBlocksHold hold(xi, port);
  if (!ReadUCharNoFence(&xi->shutting_down) && xi->malloc_mem_map[port]) sweep_port(xi, port, sent_at_all);
}

bool port_draining(vmbridge_info_t *xi, LONG port) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &lh);
  bool draining = xi->draining[port] != 0;
  KeReleaseInStackQueuedSpinLock(&lh);
  return draining;
}
