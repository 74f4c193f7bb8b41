// Operations on the event channel to the peer: closing it, notifying the
// peer through it, and starting the handshake timer again.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

// Clears this side's fields of the record; the peer's are the peer's.
// Under evtchn_lock: a tick that ran between the port's closing and this
// would publish a new port that the clearing then erases.
void clear_own_fields(domu_evtchn_info_t *r) {
  if (!r) return;
  if (g_is_gsd) {
    r->gsd_port = 0;
    r->gsd_domid = 0;
  } else {
    r->appvm_port = 0;
    r->appvm_domid = 0;
  }
  KeMemoryBarrier();
}

}  // namespace

void evtchn_close_locked(vmbridge_info_t *xi) {
  xi->evtchn_allocated = 0;
  xi->evtchn_bound = 0;
  WriteUCharNoFence(&xi->b_evtchn_has_ready, 0);
  SHORT port = ReadNoFence16(&xi->i_local_evtchn_port);
  if (port > 0) {
    EvtChn_Unbind_Export(ULONG(port));
    EvtChn_Close_Export(ULONG(port));
  }
  WriteNoFence16(&xi->i_local_evtchn_port, 0);
  clear_own_fields(xi->domu_evtchn_info);
}

void evtchn_close(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
  evtchn_close_locked(xi);
  KeReleaseInStackQueuedSpinLock(&lh);
}

void evtchn_withdraw(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
  xi->evtchn_withdrawn = 1;
  clear_own_fields(xi->domu_evtchn_info);
  KeReleaseInStackQueuedSpinLock(&lh);
}

void restart_evtchn_timer(vmbridge_info_t *xi) {
  WdfTimerStart(xi->evtchn_timer, WDF_REL_TIMEOUT_IN_MS(10));
  vmbridge_log("restart_evtchn_timer", LOG_INFO,
               "evtchn timer restart sucessfully after peer vm poweroff or reboot!\n");
}

void notify_peer(vmbridge_info_t *xi) {
  if (!ReadUCharNoFence(&xi->b_evtchn_has_ready)) return;
  SHORT port = ReadNoFence16(&xi->i_local_evtchn_port);
  if (port > 0) EvtChn_Notify_Export(ULONG(port));
}
