// The receive path: the consumer of the peer's requests, the receive tables
// of the ports and the requests that take entries from them.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

// Whether the peer started the rings afresh: an index of either ring that
// only this side writes no longer holds what this side published. The caller
// holds rx_lock.
bool peer_restarted_rings(vmbridge_info_t *xi) {
  bool restarted = false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &lh);
  if (xi->rx_ring.sring && xi->rx_ring.sring->rsp_prod != ReadULongNoFence(&xi->rx_ring.rsp_prod_pvt)) restarted = true;
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->tx_ring_lock, &lh);
  if (xi->tx_ring.sring && xi->tx_ring.sring->req_prod != ReadULongNoFence(&xi->tx_ring.req_prod_pvt)) restarted = true;
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return restarted;
}

// Requests consumed in one run of the DPC; a longer ring is finished by the
// next run, queued at once, so that one peer cannot hold the processor.
const ULONG kDpcBudget = 1024;
const ULONG kSlotMask = RX_TABLE_SLOTS - 1;

// The port's count of filed entries, read so that the entries it counts,
// filed before it was raised, are seen whole.
ULONG filed_count(vmbridge_info_t *xi, LONG p) {
  return ULONG(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&xi->rx_nums[p]), 0, 0));
}

// The one read of a request slot, written by the peer: every field once,
// through volatile reads, before anything is judged.
void read_request_once(ioring_back_ring_t *r, ULONG index, ioring_request_t *out) {
  const volatile ioring_request_t *slot = &r->sring->ring[index & (r->nr_ents - 1)].req;
  out->src_port = slot->src_port;
  out->dst_port = slot->dst_port;
  out->flags = slot->flags;
  out->reserved = 0;
  out->offset = slot->offset;
  out->size = slot->size;
}

// A block of the peer's pool that a request names lies inside that pool,
// behind the allocator's header, with its head and data.
bool block_in_peer_pool(vmbridge_info_t *xi, const ioring_request_t &req) {
  ULONGLONG end = ULONGLONG(req.offset) + 16 + req.size;
  return req.offset >= 32 && end <= ULONGLONG(xi->vmbridge_device_info.peer_pool_len);
}

// One answer for a consumed request; the caller holds no lock but rx_lock.
void answer(vmbridge_info_t *xi, SHORT src, SHORT dst, ULONG offset, SHORT kind) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &lh);
  make_rx_response(xi, src, dst, offset, kind);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

void answer_missed(vmbridge_info_t *xi) { answer(xi, CONTROL_PORT, CONTROL_PORT, 0, GPUIF_RSP_FOR_MISSED); }

// A request that carries a block of the peer's and is not kept: the block goes back.
void give_block_back(vmbridge_info_t *xi, const ioring_request_t &req) {
  answer(xi, 0, req.src_port, req.offset, GPURXF_free_reply);
}

bool port_exited(vmbridge_info_t *xi, LONG p) {
  return ReadNoFence16(&xi->local_exit_flag[p]) == 1 || ReadNoFence16(&xi->exit_flag[p]) == 1;
}

// Whether a connection block for port p comes from the port's peer: the
// connected peer port, or the one its connect asked while the reply waits.
bool from_connection_peer(vmbridge_info_t *xi, LONG p, SHORT src) {
  if (src < 0 || src >= PORT_COUNT) return false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->appid_lock, &lh);
  bool peer = xi->map_local_dest[p][1] == src || xi->connecting_to[p] == src;
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return peer;
}

// Files an entry for port p and wakes its client: a parked receive, or one
// waiter. The check for a parked request is made under port_queue_lock,
// where a receive decides to park, so that no wake-up is lost.
void file_entry(vmbridge_info_t *xi, LONG p, const ioring_request_t &req) {
  ULONG old = ReadULongNoFence(&xi->rx_nums[p]);
  xi->rx_table[p][old & kSlotMask] = req;
  InterlockedIncrement(reinterpret_cast<volatile LONG *>(&xi->rx_nums[p]));
  if (old > ReadULongNoFence(&xi->rx_nums_user[p])) return;
  WDFREQUEST parked = nullptr;
  NTSTATUS s = check_Pending_queue(xi, p, &parked);
  if (s == STATUS_NO_MORE_ENTRIES) {
    KeSetEvent(&xi->rx_event[p], IO_NO_INCREMENT, FALSE);
  } else if (!NT_SUCCESS(s)) {
    vmbridge_log("vGPU_RxBufferCheck", LOG_ERROR, "failed to check_Pending_queue 0x%x\n", (unsigned)s);
  } else {
    RxPendingIoRequestRoutine(xi, p, parked);
  }
}

// One consumed request: exactly one answer, now or later, unless it is the
// peer's power-off (both rings start again). False when the pass must end.
bool consume(vmbridge_info_t *xi, const ioring_request_t &req) {
  LONG p = req.dst_port;
  switch (req.flags) {
    case GPUVM_poweroff_data:
      vmbridge_log("vGPU_RxBufferCheck", LOG_INFO, "GPUVM_poweroff_data->free_in_peervm_poweroff\n");
      free_in_peervm_poweroff(xi);
      return false;
    case GPUTXF_heartbeat_data: {
      KLOCK_QUEUE_HANDLE hh;
      KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &hh);
      xi->heartbeat_seen = 1;
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&hh);
      // Answered also while the channel is not ready: the answer frees the
      // peer's slot; the notification waits for the channel.
      KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &hh);
      push_heartbeat_reply(xi);
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&hh);
      return true;
    }
    default:
      break;
  }
  if (p < 0 || p >= PORT_COUNT) {
    // A datagram's sender keeps its port until the block comes back.
    if (req.flags == GPUTXF_udp_data && block_in_peer_pool(xi, req)) give_block_back(xi, req);
    else answer_missed(xi);
    return true;
  }
  switch (req.flags) {
    case GPUTXF_connect_data: {
      bool accepting = false;
      KLOCK_QUEUE_HANDLE lh;
      KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->accept_lock, &lh);
      accepting = xi->accepting[p] == 1 && !port_exited(xi, p);
      if (accepting) xi->accepting[p] = 0;
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
      if (!accepting || req.src_port < 0 || req.src_port >= PORT_COUNT) {
        answer_missed(xi);
        return true;
      }
      KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->appid_lock, &lh);
      xi->map_local_dest[p][1] = req.src_port;
      xi->connecting_to[p] = INVALID_PORT;
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
      file_entry(xi, p, req);  // the accept answers it
      return true;
    }
    case GPUTXF_exit_data:
      answer(xi, CONTROL_PORT, CONTROL_PORT, 0, GPURXF_exit_reply);
      set_peer_exit_flag(xi, p);
      try_free_mem_of_handle(xi, p, EXIT_SEEN_PEER);
      return true;
    case GPUTXF_udp_data:
      if (!block_in_peer_pool(xi, req)) {
        answer_missed(xi);
        return true;
      }
      if (g_is_gsd && p < 4 && !ReadUCharNoFence(&xi->dispatcher_running[p])) {
        vmbridge_log("vGPU_RxBufferCheck", LOG_WARNING, "local dispatcher is not running: %d!\n", (int)p);
        give_block_back(xi, req);
        notify_peer_exit(xi, req.src_port);
        return true;
      }
      if (port_exited(xi, p)) give_block_back(xi, req);
      else file_entry(xi, p, req);  // answered when its block is given back
      return true;
    case GPUTXF_tx_data:
      if (!block_in_peer_pool(xi, req) || req.size != 0) {
        answer_missed(xi);
        return true;
      }
      if (port_exited(xi, p)) {
        give_block_back(xi, req);
        return true;
      }
      if (!from_connection_peer(xi, p, req.src_port)) {
        InterlockedIncrement(&xi->foreign_blocks_dropped);
        give_block_back(xi, req);
        return true;
      }
      InterlockedIncrement(&xi->rx_held[p]);
      file_entry(xi, p, req);  // answered when its block is given back
      return true;
    default:
      answer_missed(xi);
      return true;
  }
}

// The client's next entry of port p, taken once: n is the entry's number.
enum TakeResult { kNothing, kTooSlow, kTaken };
TakeResult peek_entry(vmbridge_info_t *xi, LONG p, ULONG *n, ioring_request_t *entry) {
  *n = ReadULongNoFence(&xi->rx_nums_user[p]);
  ULONG waiting = filed_count(xi, p) - *n;
  if (waiting == 0 || waiting > 0x80000000u) return kNothing;
  if (waiting > xi->rx_too_slow_limit) return kTooSlow;
  *entry = xi->rx_table[p][*n & kSlotMask];
  return kTaken;
}

// Marks entry n taken; false when another request took it first.
bool commit_entry(vmbridge_info_t *xi, LONG p, ULONG n) {
  return ULONG(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&xi->rx_nums_user[p]), LONG(n + 1),
                                          LONG(n))) == n;
}

bool entry_waits(vmbridge_info_t *xi, LONG p) {
  return filed_count(xi, p) != ReadULongNoFence(&xi->rx_nums_user[p]);
}

// Remembers the block of `entry` in *map (a port's rx_held_map or
// udpFreeMemMap, read under udp_lock) with the port that sent it, so that its
// free reply can name it. HM_OK with *out set; else, with nothing kept,
// kNoElement when no element could be had, or the map's answer: HM_MISSING
// (the map is gone), HM_EXISTS (the offset is there already), HM_NO_MEMORY.
const int kNoElement = 1;
int remember_block(vmbridge_info_t *xi, hashmap_t **map, const ioring_request_t &entry, udp_free_elem_t **out) {
  *out = nullptr;
  auto *e = static_cast<udp_free_elem_t *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(udp_free_elem_t), VMBRIDGE_TAG));
  if (!e) return kNoElement;
  RtlZeroMemory(e, sizeof(*e));
  RtlStringCbPrintfA(e->key, sizeof(e->key), "%lu", (unsigned long)entry.offset);
  e->src_port = entry.src_port;
  int r = HM_MISSING;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->udp_lock, &lh);
  if (*map) r = hashmap_put(*map, e->key, e);
  KeReleaseInStackQueuedSpinLock(&lh);
  if (r == HM_OK)
    *out = e;
  else
    ExFreePoolWithTag(e, VMBRIDGE_TAG);
  return r;
}

// Forgets a block remember_block kept in *map, for an entry another request took.
void forget_block(vmbridge_info_t *xi, hashmap_t **map, udp_free_elem_t *kept) {
  if (!kept) return;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->udp_lock, &lh);
  if (*map) hashmap_remove(*map, kept->key, nullptr);
  KeReleaseInStackQueuedSpinLock(&lh);
  ExFreePoolWithTag(kept, VMBRIDGE_TAG);
}

// A connection block the client is about to take is remembered with the
// port that sent it, so that its free reply goes out with its offset also
// when the client never gives it back. *held is null for a block already
// remembered (a peer that sent it twice): it is handed on untracked. False
// when nothing could be remembered; the entry stays then.
bool hold_block(vmbridge_info_t *xi, LONG p, const ioring_request_t &entry, udp_free_elem_t **held) {
  *held = nullptr;
  if (entry.flags != GPUTXF_tx_data) return true;
  int r = remember_block(xi, &xi->rx_held_map[p], entry, held);
  return r == HM_OK || r == HM_EXISTS;
}

// Forgets a block hold_block remembered for an entry another request took.
void unhold_block(vmbridge_info_t *xi, LONG p, udp_free_elem_t *held) { forget_block(xi, &xi->rx_held_map[p], held); }

// Parks the receive in the port's queue for the next entry, or fails it when
// it cannot be parked; true instead when an entry was filed meanwhile (the
// caller takes it). Decided under port_queue_lock, where the DPC looks for
// parked requests after filing.
bool park_unless_filed(vmbridge_info_t *xi, LONG p, WDFREQUEST request) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->port_queue_lock, &lh);
  bool filed = entry_waits(xi, p);
  NTSTATUS f = filed ? STATUS_SUCCESS : WdfRequestForwardToIoQueue(request, xi->port_queue[p]);
  KeReleaseInStackQueuedSpinLock(&lh);
  if (!filed && !NT_SUCCESS(f)) WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
  return filed;
}

// Fills a receive record from a taken entry; the status it gives.
int deliver(vmbridge_info_t *xi, WDFREQUEST request, const ioring_request_t &entry, recv_info_t *out,
            const char *name) {
  if (entry.flags == GPUTXF_exit_data) {
    vmbridge_log(name, LOG_INFO, "recv is null,app prepare to exit!\n");
    return REMOTE_APP_EXIT;
  }
  PFILE_CONTEXT fc = GetFileContext(WdfRequestGetFileObject(request));
  out->addr = ULONGLONG((ULONG_PTR)fc->rx_mappedUserMem) + entry.offset;
  (void)xi;
  return XFER_OK;
}

}  // namespace

void RxPendingIoRequestRoutine(vmbridge_info_t *xi, LONG p, WDFREQUEST request) {
  const char *name = "RxPendingIoRequestRoutine";
  PVOID buffer = nullptr;
  NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, sizeof(recv_info_t), &buffer, nullptr);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error in sysThread WdfRequestRetrieveOutputBuffer status[0x%x]\n", (unsigned)s);
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  auto *out = static_cast<recv_info_t *>(buffer);
  for (;;) {
    ULONG n = 0;
    ioring_request_t entry;
    TakeResult t = peek_entry(xi, p, &n, &entry);
    if (t == kNothing) {
      vmbridge_log(name, LOG_WARNING, "xi->rx_nums[map_idx] <= xi->rx_nums_user[map_idx]\n");
      if (park_unless_filed(xi, p, request)) continue;
      return;
    }
    if (t == kTooSlow) {
      vmbridge_log(name, LOG_ERROR, "rx is too slow[%d,%d]!\n", (int)xi->rx_nums[p], (int)xi->rx_nums_user[p]);
      out->status = RX_TOO_SLOW;
      WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
      return;
    }
    udp_free_elem_t *held = nullptr;
    if (!hold_block(xi, p, entry, &held)) {
      vmbridge_log(name, LOG_ERROR, "malloc failed!\n");
      out->status = ELEM_ALLOC_FAILED;
      WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
      return;
    }
    if (!commit_entry(xi, p, n)) {
      unhold_block(xi, p, held);
      continue;
    }
    out->status = deliver(xi, request, entry, out, name);
    if (out->status != XFER_OK) WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    else WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(recv_info_t));
    return;
  }
}

void ioCtlRx(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength) {
  const char *name = "ioCtlRx";
  vmbridge_info_t *xi = context_of(Queue);
  auto *out = static_cast<recv_info_t *>(output_record(
      Request, sizeof(recv_info_t), name,
      "sizeof(recv_info_t)(%d) > stOutputLen(%d),InputBufferlength = %d,OutputBufferLength = %d\n", InputBufferLength,
      OutputBufferLength));
  if (!out) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  auto refuse = [&](int status) {
    out->status = status;
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
  };
  LONG p = bound_port(xi, Request, false);
  if (p < 0) return refuse(APP_NOT_BOUND);
  ULONG ms = 0;
  bool read_timeout = false;
  for (;;) {
    ULONG n = 0;
    ioring_request_t entry;
    TakeResult t = peek_entry(xi, p, &n, &entry);
    if (t == kTooSlow) {
      vmbridge_log(name, LOG_ERROR, "rx is too slow[%d,%d]!\n", (int)xi->rx_nums[p], (int)xi->rx_nums_user[p]);
      return refuse(RX_TOO_SLOW);
    }
    if (t == kTaken) {
      udp_free_elem_t *held = nullptr;
      if (!hold_block(xi, p, entry, &held)) {
        vmbridge_log(name, LOG_ERROR, "malloc failed!\n");
        return refuse(ELEM_ALLOC_FAILED);
      }
      if (!commit_entry(xi, p, n)) {
        unhold_block(xi, p, held);
        continue;
      }
      out->status = deliver(xi, Request, entry, out, name);
      if (out->status != XFER_OK) return refuse(out->status);
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(recv_info_t));
      return;
    }
    if (!read_timeout) {
      PVOID in = nullptr;
      if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &in, nullptr))) {
        return refuse(BAD_INPUT_BUFFER);
      }
      RtlCopyMemory(&ms, in, sizeof(ms));
      read_timeout = true;
    }
    if (ReadNoFence16(&xi->local_exit_flag[p]) == 1) {
      vmbridge_log(name, LOG_INFO, "(before wait:exit_flag)app has exit in local,map_idx[%d]\n", (int)p);
      return refuse(LOCAL_APP_EXIT);
    }
    if (ReadNoFence16(&xi->exit_flag[p]) == 1) {
      vmbridge_log(name, LOG_INFO, "(before wait:exit_flag)app has exit in peer,map_idx[%d]\n", (int)p);
      return refuse(REMOTE_APP_EXIT);
    }
    NTSTATUS s = wait_port_event(xi, &xi->rx_event[p], p, ms ? ms : 5000);
    if (s == STATUS_ALERTED) {
      vmbridge_log(name, LOG_INFO, "KeWaitForSingleObject status[0x%x]\n", (unsigned)s);
      return refuse(XFER_WAIT_INTERRUPTED);
    }
    bool stopping = s == STATUS_INVALID_DEVICE_STATE;
    if (stopping && ms != 0) {
      vmbridge_log(name, LOG_INFO, "the device leaves D0: the wait on port %d ends!\n", (int)p);
      return refuse(XFER_WAIT_INTERRUPTED);
    }
    if (s == STATUS_TIMEOUT && ms != 0) return refuse(XFER_TIMEOUT);
    if (s == STATUS_TIMEOUT || stopping) {
      // Parked for the next entry, also when the device leaves D0 before the
      // first wait is over.
      if (park_unless_filed(xi, p, Request)) continue;
      return;
    }
  }
}

void ioCtlRecvFrom(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength) {
  const char *name = "ioCtlRecvFrom";
  vmbridge_info_t *xi = context_of(Queue);
  LONG p = bound_port(xi, Request, false);
  if (p < 0) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  const char *size_text =
      "sizeof(recvFrom_info_t)(%d) > stOutputLen(%d), InputBufferlength = %d, OutputBufferLength = %d\n";
  ULONG ms = 0;
  bool read_timeout = false;
  for (;;) {
    ULONG n = 0;
    ioring_request_t entry;
    TakeResult t = peek_entry(xi, p, &n, &entry);
    if (t == kTooSlow) {
      vmbridge_log(name, LOG_ERROR, "rx is too slow[%d, %d]!\n", (int)xi->rx_nums[p], (int)xi->rx_nums_user[p]);
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
      return;
    }
    if (t == kTaken) {
      if (entry.flags != GPUTXF_udp_data) {
        // Not a datagram: taken and refused; a connect waiting here is answered.
        if (!commit_entry(xi, p, n)) continue;
        if (entry.flags == GPUTXF_connect_data) {
          KLOCK_QUEUE_HANDLE lh;
          KeAcquireInStackQueuedSpinLock(&xi->rsp_lock, &lh);
          make_rx_response(xi, CONTROL_PORT, CONTROL_PORT, 0, GPUIF_RSP_FOR_MISSED);
          KeReleaseInStackQueuedSpinLock(&lh);
        }
        if (entry.flags == GPUTXF_tx_data) {
          // Its sender's block goes back: nobody here reads it.
          KLOCK_QUEUE_HANDLE lh;
          KeAcquireInStackQueuedSpinLock(&xi->rsp_lock, &lh);
          make_rx_response(xi, entry.dst_port, entry.src_port, entry.offset, GPURXF_free_reply);
          KeReleaseInStackQueuedSpinLock(&lh);
          InterlockedDecrement(&xi->rx_held[p]);
        }
        if (entry.flags == GPUTXF_exit_data) vmbridge_log(name, LOG_INFO, "recv is null,app prepare to exit!\n");
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
      }
      auto *out = static_cast<recvFrom_info_t *>(
          output_record(Request, sizeof(recvFrom_info_t), name, size_text, InputBufferLength, OutputBufferLength));
      if (!out) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
      }
      udp_free_elem_t *e = nullptr;
      int r = remember_block(xi, &xi->udpFreeMemMap[p], entry, &e);
      if (r == kNoElement) vmbridge_log(name, LOG_ERROR, "malloc failed!\n");
      if (r != HM_OK) {
        if (r != kNoElement)
          vmbridge_log(name, LOG_ERROR, "[udpFreeMemMap][error]failed to hashmap_put, iRet = %d!\n", r);
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
      }
      if (!commit_entry(xi, p, n)) {
        forget_block(xi, &xi->udpFreeMemMap[p], e);
        continue;
      }
      PFILE_CONTEXT fc = GetFileContext(WdfRequestGetFileObject(Request));
      out->own_port = entry.dst_port;
      out->peer_port = entry.src_port;
      out->addr = ULONGLONG((ULONG_PTR)fc->rx_mappedUserMem) + entry.offset;
      out->len = LONG(entry.size);
      out->status = XFER_OK;
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(recvFrom_info_t));
      return;
    }
    if (!read_timeout) {
      PVOID in = nullptr;
      if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &in, nullptr))) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
      }
      RtlCopyMemory(&ms, in, sizeof(ms));
      read_timeout = true;
    }
    if (port_exited(xi, p)) {
      vmbridge_log(name, LOG_ERROR,
                   "(before wait:exit_flag)app has exit in local or peer(map_idx:%d, local:%d, peer:%d)!\n", (int)p,
                   (int)ReadNoFence16(&xi->local_exit_flag[p]), (int)ReadNoFence16(&xi->exit_flag[p]));
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
      return;
    }
    NTSTATUS s = wait_port_event(xi, &xi->rx_event[p], p, ms);
    if (s == STATUS_TIMEOUT) {
      vmbridge_log(name, LOG_ERROR, "Timed out[%lu ms]!\n", (unsigned long)ms);
      auto *out = static_cast<recvFrom_info_t *>(
          output_record(Request, sizeof(recvFrom_info_t), name, size_text, InputBufferLength, OutputBufferLength));
      if (out) out->status = XFER_TIMEOUT;
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
      return;
    }
    if (s == STATUS_ALERTED) {
      vmbridge_log(name, LOG_INFO, "KeWaitForSingleObject status[0x%x]\n", (unsigned)s);
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
      return;
    }
    if (s == STATUS_INVALID_DEVICE_STATE) {
      vmbridge_log(name, LOG_INFO, "the device leaves D0: the wait on port %d ends!\n", (int)p);
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
      return;
    }
  }
}

void fail_parked_receives(vmbridge_info_t *xi, LONG p) {
  WDFREQUEST parked = nullptr;
  while (NT_SUCCESS(check_Pending_queue(xi, p, &parked))) WdfRequestComplete(parked, STATUS_UNSUCCESSFUL);
}

void answer_untaken_entries(vmbridge_info_t *xi, LONG p) {
  ULONG n = ReadULongNoFence(&xi->rx_nums_user[p]), end = ReadULongNoFence(&xi->rx_nums[p]);
  if (end - n > RX_TABLE_SLOTS) n = end - RX_TABLE_SLOTS;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->rsp_lock, &lh);
  for (; n != end; ++n) {
    const ioring_request_t &e = xi->rx_table[p][n & kSlotMask];
    if (e.flags == GPUTXF_udp_data) make_rx_response(xi, 0, e.src_port, e.offset, GPURXF_free_reply);
    if (e.flags == GPUTXF_connect_data) make_rx_response(xi, CONTROL_PORT, CONTROL_PORT, 0, GPUIF_RSP_FOR_MISSED);
    // A connection block goes back to its sender with its offset; the count
    // of held blocks keeps only those nobody can name any more.
    if (e.flags == GPUTXF_tx_data) {
      make_rx_response(xi, SHORT(p), e.src_port, e.offset, GPURXF_free_reply);
      InterlockedDecrement(&xi->rx_held[p]);
    }
  }
  KeReleaseInStackQueuedSpinLock(&lh);
}

BOOLEAN Vmbridge_RxInit(vmbridge_info_t *xi) {
  WriteUCharNoFence(&xi->dpc_stopped, 0);
  for (int i = 0; i < PORT_COUNT; ++i) {
    KeInitializeEvent(&xi->rx_event[i], SynchronizationEvent, FALSE);
    KeInitializeEvent(&xi->connect_event[i], SynchronizationEvent, FALSE);
    InterlockedExchange(&xi->connect_replies[i], 0);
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
  if (!ReadUCharNoFence(&xi->connected)) {
    vmbridge_log("vGPU_RxBufferCheck", LOG_ERROR, "    xi->connected FALSE!\n");
    return FALSE;
  }
  if (ReadUCharNoFence(&xi->dpc_stopped)) {
    vmbridge_log("vGPU_RxBufferCheck", LOG_ERROR, "Dpc Shutting down!\n");
    return FALSE;
  }
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rx_lock, &lh);
  ioring_back_ring_t *r = &xi->rx_ring;
  // A peer that started the rings again is followed, not judged broken: its
  // producer indexes start again from 0 too.
  if (r->sring && xi->rx_table && peer_restarted_rings(xi)) follow_peer_restart(xi);
  if (!r->sring || ReadUCharNoFence(&xi->peer_broken) || !xi->rx_table) {
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
    return FALSE;
  }
  ULONG budget = kDpcBudget;
  for (;;) {
    ULONG rp = r->sring->req_prod;
    KeMemoryBarrier();
    // The peer may have at most a ring of requests that this side has not
    // answered yet: more would overwrite answers still to be read. An index
    // moved back behind what was read is as far out of the ring the other way.
    if (rp - ReadULongNoFence(&r->rsp_prod_pvt) > r->nr_ents || rp - r->req_cons > r->nr_ents) {
      mark_peer_broken(xi, "req_prod", rp, r->req_cons);
      break;
    }
    ULONG i = r->req_cons;
    bool ended = false;
    for (; i != rp && budget; ++i, --budget) {
      ioring_request_t req;
      read_request_once(r, i, &req);
      if (!consume(xi, req)) {
        // The power-off started both rings again: nothing of this pass is left.
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
        return FALSE;
      }
      if (ReadUCharNoFence(&xi->peer_poweroff)) {
        ended = true;
        ++i;
        break;
      }
    }
    if (ended || ReadUCharNoFence(&xi->peer_poweroff)) {
      vmbridge_log("vGPU_RxBufferCheck", LOG_INFO, "map_idx=%d, cons=%d, prod=%d!\n", -1, (int)i, (int)rp);
      r->sring->req_prod = 0;
      r->req_cons = 0;
      KeMemoryBarrier();
      break;
    }
    r->req_cons = i;
    if (!budget) {
      // The rest in the next run.
      KeInsertQueueDpc(&xi->rxtx_dpc, nullptr, nullptr);
      break;
    }
    ULONG unconsumed = r->sring->req_prod - r->req_cons;
    if (unconsumed) continue;
    r->sring->req_event = r->req_cons + 1;
    KeMemoryBarrier();
    if (r->sring->req_prod == r->req_cons) break;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return FALSE;
}
