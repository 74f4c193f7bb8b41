// A handle's hold on its port and what every request of the port shares
// below the handlers, the receive path, the clean-ups and the peer routines:
// the waits and the taking of receive entries.
#include "sharedmem/driver/port_state.h"

#include "sharedmem/driver/driver_log.h"

namespace {

const ULONG kSlotMask = RX_TABLE_SLOTS - 1;

// Puts the record of the entry's block into `map` with the port that sent
// it, so that its free reply can name both. The caller holds udp_lock.
bool remember_block(hashmap_t *map, Taking *t) {
  t->map_result = kNoElement;
  if (!t->spare) return false;
  udp_free_elem_t *e = t->spare;
  RtlZeroMemory(e, sizeof(*e));
  RtlStringCbPrintfA(e->key, sizeof(e->key), "%lu", (unsigned long)t->entry.offset);
  e->src_port = t->entry.src_port;
  t->map_result = map ? hashmap_put(map, e->key, e) : HM_MISSING;
  if (t->map_result != HM_OK) return false;
  t->spare = nullptr;
  return true;
}

// A connect request taken by a receive: answered as missed, and the port's
// connection no longer asked. The caller holds udp_lock.
void refuse_connect_request(vmbridge_info_t *xi, LONG p) {
  respond_at_dpc_level(xi, CONTROL_PORT, CONTROL_PORT, 0, GPUIF_RSP_FOR_MISSED);
  change_connection(xi, p, kConnMissed);
}

// What taking the entry means for this request: its record, or its answer.
// The caller holds udp_lock.
TakeResult take_kind(vmbridge_info_t *xi, LONG p, Taking *t) {
  const ioring_request_t &e = t->entry;
  switch (t->who) {
    case kReceive:
      // A block the peer sent twice is handed on untracked: its first record stays.
      if (e.flags == GPUTXF_tx_data && !remember_block(xi->rx_held_map[p], t) && t->map_result != HM_EXISTS) {
        return kNoRecord;
      }
      // A connect request taken here is no accept's any more: the peer is
      // answered, and the port was asked nothing.
      if (e.flags == GPUTXF_connect_data) refuse_connect_request(xi, p);
      return kTaken;
    case kReceiveFrom:
      if (e.flags == GPUTXF_udp_data) {
        if (!t->can_fill) return kLeft;
        return remember_block(xi->udpFreeMemMap[p], t) ? kTaken : kNoRecord;
      }
      // Not a datagram: taken and refused. A connect waiting here is
      // answered, and the port was asked nothing; a connection block goes
      // back to its sender: nobody here reads it.
      if (e.flags == GPUTXF_connect_data) refuse_connect_request(xi, p);
      if (e.flags == GPUTXF_tx_data) {
        respond_at_dpc_level(xi, e.dst_port, e.src_port, e.offset, GPURXF_free_reply);
        InterlockedDecrement(&xi->rx_held[p]);
      }
      return kTaken;
    case kAccept: {
      SHORT peer = INVALID_PORT;
      if (e.flags != GPUTXF_connect_data || change_connection(xi, p, kConnAccepted, INVALID_PORT, &peer) != kConnFits) {
        return kLeft;
      }
      respond_at_dpc_level(xi, SHORT(p), peer, 0, GPURXF_connect_reply);
      return kTaken;
    }
  }
  return kLeft;
}

}  // namespace

void start_handle_hold(PFILE_CONTEXT fc) {
  KeInitializeSpinLock(&fc->hold_lock);
  fc->closed = 0;
  KeInitializeEvent(&fc->closed_event, NotificationEvent, FALSE);
}

void end_handle_hold(PFILE_CONTEXT fc) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&fc->hold_lock, &lh);
  fc->closed = 1;
  KeReleaseInStackQueuedSpinLock(&lh);
  // Every wait of the handle's requests ends, now and later; the port's own
  // events keep their signals for the port's next handle.
  KeSetEvent(&fc->closed_event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS wait_for_handle(PFILE_CONTEXT fc, PKEVENT event, PLARGE_INTEGER timeout) {
  // The handle's event first: once set, the wait takes nothing of the port's.
  PVOID objects[] = {&fc->closed_event, event};
  NTSTATUS s = KeWaitForMultipleObjects(2, objects, WaitAny, UserRequest, UserMode, TRUE, timeout, nullptr);
  if (s == STATUS_WAIT_0) return STATUS_FILE_CLOSED;
  if (s == STATUS_WAIT_0 + 1) return STATUS_SUCCESS;
  if (s == STATUS_USER_APC) return STATUS_ALERTED;
  return s;
}

NTSTATUS wait_port_event(vmbridge_info_t *xi, PFILE_CONTEXT fc, PKEVENT event, LONG port, ULONG ms) {
  // Slices of 100 ms: the peer's exit of the port or the device's end,
  // which may wake only one waiter, is seen by every waiter within a slice.
  // The handle's own end wakes all of its waiters at once.
  const ULONG slice = 100;
  ULONG waited = 0;
  for (;;) {
    if (ReadUCharNoFence(&xi->io_stopping)) return STATUS_INVALID_DEVICE_STATE;
    ULONG step = (ms == 0 || ms - waited > slice) ? slice : ms - waited;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(step) * 10000;
    NTSTATUS s = wait_for_handle(fc, event, &timeout);
    if (s != STATUS_TIMEOUT) return s;
    if (ReadUCharNoFence(&xi->shutting_down) || ReadNoFence16(&xi->exit_flag[port])) return STATUS_CANCELLED;
    waited += step;
    if (ms != 0 && waited >= ms) return STATUS_TIMEOUT;
  }
}

Taking::Taking(Taker w, PFILE_CONTEXT f) : who(w), fc(f) {
  if (who != kAccept) {
    spare = static_cast<udp_free_elem_t *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(udp_free_elem_t), VMBRIDGE_TAG));
  }
}

Taking::~Taking() {
  if (spare) ExFreePoolWithTag(spare, VMBRIDGE_TAG);
}

ULONG filed_count(vmbridge_info_t *xi, LONG p) {
  return ULONG(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&xi->rx_nums[p]), 0, 0));
}

bool entry_waits(vmbridge_info_t *xi, LONG p) { return filed_count(xi, p) != ReadULongNoFence(&xi->rx_nums_user[p]); }

// The clean-ups (the handle's, and those for a peer VM that restarted or
// went) answer and forget entries and records under udp_lock too, so a
// taking is wholly before them or finds nothing.
TakeResult take_entry(vmbridge_info_t *xi, LONG p, Taking *t) {
  TakeResult result = kClosed;
  handle_step_under(t->fc, &xi->udp_lock, [&] {
    ULONG n = ReadULongNoFence(&xi->rx_nums_user[p]);
    ULONG waiting = filed_count(xi, p) - n;
    result = kTaken;
    if (waiting == 0 || waiting > 0x80000000u) result = kNothing;
    else if (waiting > xi->rx_too_slow_limit) result = kTooSlow;
    if (result == kTaken) {
      t->entry = xi->rx_table[p][n & kSlotMask];
      result = take_kind(xi, p, t);
    }
    if (result == kTaken) InterlockedExchange(reinterpret_cast<volatile LONG *>(&xi->rx_nums_user[p]), LONG(n + 1));
  });
  return result;
}

bool accept_connect_request(vmbridge_info_t *xi, LONG p, PFILE_CONTEXT fc) {
  Taking t(kAccept, fc);
  return take_entry(xi, p, &t) == kTaken;
}

void fail_parked_receives(vmbridge_info_t *xi, LONG p) {
  WDFREQUEST parked = nullptr;
  while (NT_SUCCESS(check_Pending_queue(xi, p, &parked))) WdfRequestComplete(parked, STATUS_UNSUCCESSFUL);
}

void answer_untaken_entries(vmbridge_info_t *xi, LONG p) {
  ULONG n = ReadULongNoFence(&xi->rx_nums_user[p]), end = ReadULongNoFence(&xi->rx_nums[p]);
  if (end - n > RX_TABLE_SLOTS) n = end - RX_TABLE_SLOTS;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &lh);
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
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  InterlockedExchange(reinterpret_cast<volatile LONG *>(&xi->rx_nums[p]), 0);
  InterlockedExchange(reinterpret_cast<volatile LONG *>(&xi->rx_nums_user[p]), 0);
}
