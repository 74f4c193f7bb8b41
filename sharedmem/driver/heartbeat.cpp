// The peer heartbeat: the GSD VM asks every 5 s, the appvm answers; three
// 15-second periods without an answer (or a request) and the peer is gone.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

const char *kName = "HeartEvtTimerFunc";

// The four counters back to 0; the caller holds heartbeat_lock.
void zero_counters(vmbridge_info_t *xi) {
  xi->peer_alive = 0;
  xi->ack_wait_s = 0;
  xi->heartbeat_seen = 0;
  xi->heartbeat_misses = 0;
}

// A tick's counting for a present peer is done under heartbeat_lock: the
// receive and response paths clear the same counters meanwhile.
void start_period(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &lh);
  xi->ack_wait_s = USHORT(xi->ack_wait_s + 5);
  // The appvm counts the GSD VM's requests: one seen is an answer.
  if (!g_is_gsd && xi->heartbeat_seen == 1) {
    xi->ack_wait_s = 0;
    xi->heartbeat_seen = 0;
    xi->heartbeat_misses = 0;
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

// True when this tick counted the third miss and gave the peer up.
bool count_miss(vmbridge_info_t *xi) {
  bool gave_up = false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &lh);
  if (xi->ack_wait_s >= 15) {
    xi->heartbeat_misses = SHORT(xi->heartbeat_misses + 1);
    xi->ack_wait_s = 0;
    if (xi->heartbeat_misses == 3) {
      xi->peer_alive = 0;
      xi->heartbeat_misses = 0;
      xi->ack_wait_s = 0;
      gave_up = true;
    }
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return gave_up;
}

// Records whether the peer is present; returns whether it was alive before.
bool set_presence(vmbridge_info_t *xi, bool present) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &lh);
  bool was_alive = xi->peer_alive == 1;
  if (present) xi->peer_alive = 1;
  else zero_counters(xi);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  return was_alive;
}

}  // namespace

void clear_heartbeat(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->heartbeat_lock, &lh);
  zero_counters(xi);
  KeReleaseInStackQueuedSpinLock(&lh);
}

void HeartEvtTimerFunc(WDFTIMER timer) {
  vmbridge_info_t *xi = GetDeviceContext(WdfTimerGetParentObject(timer));
  if (ReadUCharNoFence(&xi->shutting_down)) {
    clear_heartbeat(xi);
    return;
  }
  if (ReadNoFence(&xi->suspending)) return;
  recheck_evtchn_binding(xi);
  ULONG remote = read_register(xi, REG_REMOTE_DOM_ID);
  LONG dest = LONG(read_register(xi, REG_DEST_VM_ID));
  xi->remote_domid = remote;
  WriteNoFence(&xi->i_dest_vmid, dest);
  shm_spe_info_t *info = xi->vmbridge_device_info.shm_spe_info;
  // The peer's field of the identity page, read once.
  ULONG peer_domid = info ? ReadULongNoFence(g_is_gsd ? &info->gdvm_domid : &info->gsvm_domid) : 0xFFFFFFFF;
  bool present = dest != -1 && peer_domid == remote;
  bool was_alive = set_presence(xi, present);
  if (!present) {
    // A channel that completed before this timer first saw the peer (a new
    // handshake right after a clean-up, say) is given up as well: the
    // handshake timer has stopped and nothing else would ever reset it.
    if (was_alive || ReadUCharNoFence(&xi->b_evtchn_has_ready)) {
      vmbridge_log(kName, LOG_INFO, "[HEART REPORT] You Destroy or Reboot DestVM !\n");
      clean_up_after_peer_vm(xi);
    }
    return;
  }
  start_period(xi);
  if (g_is_gsd && ReadUCharNoFence(&xi->b_evtchn_has_ready)) {
    VGPU_PutCbOnRing(xi, HEARTBEAT_PORT, HEARTBEAT_PORT, GPUTXF_heartbeat_data, 0, 0, NOTIFY_ALWAYS_AFTER_UNLOCK);
  }
  if (!count_miss(xi)) return;
  clean_up_after_peer_vm(xi);
  vmbridge_log(kName, LOG_ERROR, "[HEART REPORT] DestVM BlueScreen or Hang !\n");
}
