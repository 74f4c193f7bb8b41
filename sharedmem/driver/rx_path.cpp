// The receive path: the consumer of the peer's requests, the receive tables
// of the ports and the requests that take entries from them.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/port_state.h"

namespace {

// Whether the peer started the rings afresh: an index of either ring that
// only this side writes no longer holds what this side stored. The caller
// holds rx_lock.
bool peer_restarted_rings(vmbridge_info_t *xi) {
  bool restarted = false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &lh);
  if (xi->rx_ring.sring && back_ring_restarted(&xi->rx_ring)) restarted = true;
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

void answer_missed(vmbridge_info_t *xi) {
  respond_at_dpc_level(xi, CONTROL_PORT, CONTROL_PORT, 0, GPUIF_RSP_FOR_MISSED);
}

// A request that carries a block of the peer's and is not kept: the block goes back.
void give_block_back(vmbridge_info_t *xi, const ioring_request_t &req) {
  respond_at_dpc_level(xi, 0, req.src_port, req.offset, GPURXF_free_reply);
}

bool port_exited(vmbridge_info_t *xi, LONG p) {
  return ReadNoFence16(&xi->local_exit_flag[p]) == 1 || ReadNoFence16(&xi->exit_flag[p]) == 1;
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
    case GPUTXF_connect_data:
      // The port is asked only while an accept waits; the accept answers it.
      if (port_exited(xi, p) || change_connection(xi, p, kConnAsked, req.src_port) != kConnFits) {
        answer_missed(xi);
        return true;
      }
      file_entry(xi, p, req);
      return true;
    case GPUTXF_exit_data:
      respond_at_dpc_level(xi, CONTROL_PORT, CONTROL_PORT, 0, GPURXF_exit_reply);
      // An earlier session's exit (the port was bound or connected again
      // since) ends nothing of the present one.
      if (change_connection(xi, p, kConnPeerExit, req.src_port) != kConnFits) return true;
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
      if (!connection_names(xi, p, req.src_port)) {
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

// Parks the receive in the port's queue for the next entry, or fails it when
// it cannot be parked; true instead when an entry was filed meanwhile or the
// handle is being closed (the caller's taking answers either). Decided in a
// step of the handle under port_queue_lock, where the DPC looks for parked
// requests after filing: a receive parked after the handle's clean-up would
// take the wake-up of the port's next binding.
bool park_unless_filed(vmbridge_info_t *xi, LONG p, WDFREQUEST request) {
  bool take = true;
  NTSTATUS f = STATUS_SUCCESS;
  handle_step_under(file_of(request), &xi->port_queue_lock, [&] {
    take = entry_waits(xi, p);
    if (!take) f = WdfRequestForwardToIoQueue(request, xi->port_queue[p]);
  });
  if (!take && !NT_SUCCESS(f)) WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
  return take;
}

// Fills a receive record from a taken entry; the status it gives.
int deliver(WDFREQUEST request, const ioring_request_t &entry, recv_info_t *out, const char *name) {
  if (entry.flags == GPUTXF_exit_data) {
    vmbridge_log(name, LOG_INFO, "recv is null,app prepare to exit!\n");
    return REMOTE_APP_EXIT;
  }
  out->addr = ULONGLONG((ULONG_PTR)file_of(request)->rx_mappedUserMem) + entry.offset;
  return XFER_OK;
}

// Completes a receive (IOCTL_RX, a parked one) by what its taking found.
// False when no entry waits: the caller waits or parks.
bool complete_receive(vmbridge_info_t *xi, LONG p, WDFREQUEST request, recv_info_t *out, TakeResult r,
                      const Taking &t, const char *name) {
  int status = XFER_OK;
  switch (r) {
    case kNothing:
      return false;
    case kTooSlow:
      vmbridge_log(name, LOG_ERROR, "rx is too slow[%d,%d]!\n", (int)xi->rx_nums[p], (int)xi->rx_nums_user[p]);
      status = RX_TOO_SLOW;
      break;
    case kClosed:
      vmbridge_log(name, LOG_INFO, "(before wait:exit_flag)app has exit in local,map_idx[%d]\n", (int)p);
      status = LOCAL_APP_EXIT;
      break;
    case kTaken:
      status = deliver(request, t.entry, out, name);
      break;
    default:
      vmbridge_log(name, LOG_ERROR, "malloc failed!\n");
      status = ELEM_ALLOC_FAILED;
      break;
  }
  out->status = status;
  if (status == XFER_OK) WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(recv_info_t));
  else WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
  return true;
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
  Taking t(kReceive, file_of(request));
  for (;;) {
    if (complete_receive(xi, p, request, out, take_entry(xi, p, &t), t, name)) return;
    vmbridge_log(name, LOG_WARNING, "xi->rx_nums[map_idx] <= xi->rx_nums_user[map_idx]\n");
    if (!park_unless_filed(xi, p, request)) return;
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
  Taking t(kReceive, file_of(Request));
  ULONG ms = 0;
  bool read_timeout = false;
  for (;;) {
    if (complete_receive(xi, p, Request, out, take_entry(xi, p, &t), t, name)) return;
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
    NTSTATUS s = wait_port_event(xi, t.fc, &xi->rx_event[p], p, ms ? ms : 5000);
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
  // Looked at now, written only for a datagram: without it a datagram stays.
  PVOID buffer = nullptr;
  Taking t(kReceiveFrom, file_of(Request));
  t.can_fill = NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(recvFrom_info_t), &buffer, nullptr));
  ULONG ms = 0;
  bool read_timeout = false;
  for (;;) {
    TakeResult r = take_entry(xi, p, &t);
    if (r == kTooSlow) {
      vmbridge_log(name, LOG_ERROR, "rx is too slow[%d, %d]!\n", (int)xi->rx_nums[p], (int)xi->rx_nums_user[p]);
    } else if (r == kClosed) {
      vmbridge_log(name, LOG_ERROR,
                   "(before wait:exit_flag)app has exit in local or peer(map_idx:%d, local:%d, peer:%d)!\n", (int)p,
                   (int)ReadNoFence16(&xi->local_exit_flag[p]), (int)ReadNoFence16(&xi->exit_flag[p]));
    } else if (r == kLeft) {
      output_record(Request, sizeof(recvFrom_info_t), name, size_text, InputBufferLength, OutputBufferLength);
    } else if (r == kNoRecord && t.map_result == kNoElement) {
      vmbridge_log(name, LOG_ERROR, "malloc failed!\n");
    } else if (r == kNoRecord) {
      vmbridge_log(name, LOG_ERROR, "[udpFreeMemMap][error]failed to hashmap_put, iRet = %d!\n", t.map_result);
    } else if (r == kTaken && t.entry.flags == GPUTXF_exit_data) {
      vmbridge_log(name, LOG_INFO, "recv is null,app prepare to exit!\n");
    } else if (r == kTaken && t.entry.flags == GPUTXF_udp_data) {
      auto *out = static_cast<recvFrom_info_t *>(buffer);
      out->own_port = t.entry.dst_port;
      out->peer_port = t.entry.src_port;
      out->addr = ULONGLONG((ULONG_PTR)t.fc->rx_mappedUserMem) + t.entry.offset;
      out->len = LONG(t.entry.size);
      out->status = XFER_OK;
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(recvFrom_info_t));
      return;
    }
    if (r != kNothing) {
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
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
    NTSTATUS s = wait_port_event(xi, t.fc, &xi->rx_event[p], p, ms);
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
    if (!ask_for_requests(xi, r->req_cons + 1)) {
      // The peer started the ring afresh during the pass: the next run
      // follows it.
      KeInsertQueueDpc(&xi->rxtx_dpc, nullptr, nullptr);
      break;
    }
    KeMemoryBarrier();
    if (r->sring->req_prod == r->req_cons) break;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return FALSE;
}
