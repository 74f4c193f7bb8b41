// What every request of a handle shares below the handlers, the receive
// path, the clean-ups and the peer routines: the handle's hold on its port
// (the one check a request's change of its port's state goes through), the
// waits of its requests and the taking of the port's receive entries. It
// calls nothing above it.
#pragma once
#include "sharedmem/driver/vmbridge.h"

// ---- the handle's hold ----

// The hold starts with the handle: at its create, once its context is filled.
void start_handle_hold(PFILE_CONTEXT fc);
// The handle's clean-up ends the hold before anything of its port can go to
// another handle: a step of the handle under way ends first, every later one
// changes nothing, and every wait of the handle's requests ends. Dispatch
// level at most; takes hold_lock.
void end_handle_hold(PFILE_CONTEXT fc);
// The one place where a request of a handle changes its port's state (the
// binding, the port ids it took, the connection and its replies, the accept,
// the entries taken, the parked receives, the blocks sent, asked for and
// given back): `step` runs under the handle's hold_lock while the handle
// holds its port, and not at all once its clean-up has begun. True when the
// step ran. Dispatch level at most; the step runs at dispatch level, takes
// the port's spin locks inside hold_lock and logs nothing.
template <class Step>
bool handle_step(PFILE_CONTEXT fc, Step &&step) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&fc->hold_lock, &lh);
  bool holds = !fc->closed;
  if (holds) step();
  KeReleaseInStackQueuedSpinLock(&lh);
  return holds;
}
// handle_step with one of the port's spin locks, `lock`, held around `step`.
template <class Step>
bool handle_step_under(PFILE_CONTEXT fc, PKSPIN_LOCK lock, Step &&step) {
  return handle_step(fc, [&] {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(lock, &lh);
    step();
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  });
}

// ---- waits of a handle's requests ----

// Waits for `event` or the end of the handle's hold, user-mode and alertable:
// STATUS_SUCCESS, STATUS_FILE_CLOSED (the handle was cleaned up; a port event
// keeps its signal for the port's next waiter), STATUS_TIMEOUT or
// STATUS_ALERTED (the caller's thread was alerted or given a user APC).
// `timeout` as for KeWaitForSingleObject. Passive level.
NTSTATUS wait_for_handle(PFILE_CONTEXT fc, PKEVENT event, PLARGE_INTEGER timeout);
// Waits on a port's event for up to `ms` milliseconds (0: no limit), in
// slices, so that the peer's exit of the port and the device's end are seen.
// Returns STATUS_SUCCESS (woken), STATUS_TIMEOUT, STATUS_ALERTED,
// STATUS_FILE_CLOSED (the handle was cleaned up), STATUS_CANCELLED (the
// peer's exit, the device's end) or STATUS_INVALID_DEVICE_STATE (the default
// queue stops: the device leaves D0). Passive level.
NTSTATUS wait_port_event(vmbridge_info_t *xi, PFILE_CONTEXT fc, PKEVENT event, LONG port, ULONG ms);

// ---- the port's receive entries ----

// Who takes an entry, and what the taking does besides handing it on.
enum Taker {
  kReceive,      // IOCTL_RX, a parked receive: a connection block is remembered
  kReceiveFrom,  // IOCTL_RECV_FROM: a datagram is remembered, any other entry answered
  kAccept,       // IOCTL_ACCEPT: the connect request the port was asked, answered with the connect reply
};

enum TakeResult {
  kNothing,  // no entry waits
  kTooSlow,  // more entries wait than the table holds
  kTaken,
  kClosed,    // the request's handle has been cleaned up
  kLeft,      // the entry is not one for this request: it stays
  kNoRecord,  // its block could not be remembered: it stays
};

const int kNoElement = 1;  // map_result when no record element could be had

// One request's taking of entries. The record element for a block is had
// before any lock is taken, and given back unless a map kept it.
struct Taking {
  Taking(Taker w, PFILE_CONTEXT f);
  ~Taking();
  Taking(const Taking &) = delete;
  Taking &operator=(const Taking &) = delete;

  Taker who;
  PFILE_CONTEXT fc;
  bool can_fill = false;  // kReceiveFrom: the request has its output record
  udp_free_elem_t *spare = nullptr;
  ioring_request_t entry{};  // the entry taken or left
  int map_result = HM_OK;    // kNoRecord: the map's answer, or kNoElement
};

// The port's count of filed entries, read so that the entries it counts,
// filed before it was raised, are seen whole.
ULONG filed_count(vmbridge_info_t *xi, LONG p);
bool entry_waits(vmbridge_info_t *xi, LONG p);
// Takes the port's next entry for the handle in one step of the handle, under
// udp_lock: the count of taken entries moves on together with the record of
// the entry's block, the answer the taking owes and the connection it makes
// or refuses at once. Takes hold_lock, then udp_lock (rsp_lock or appid_lock
// inside).
TakeResult take_entry(vmbridge_info_t *xi, LONG p, Taking *t);
// IOCTL_ACCEPT's taking of the port's next entry, the connect request the
// port was asked, its connect reply and the session, as one step. False when
// no such request waits at the head, too many entries wait, or the
// request's handle has been cleaned up.
bool accept_connect_request(vmbridge_info_t *xi, LONG p, PFILE_CONTEXT fc);
// Completes every receive parked on the port with STATUS_UNSUCCESSFUL.
void fail_parked_receives(vmbridge_info_t *xi, LONG port);
// Answers every entry filed for the port that its client never took, and
// starts the port's counts again (file cleanup). The caller holds udp_lock.
void answer_untaken_entries(vmbridge_info_t *xi, LONG port);
