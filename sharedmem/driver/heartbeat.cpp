// The peer heartbeat: the GSD VM asks every 5 s, the appvm answers; three
// 15-second periods without an answer (or a request) and the peer is gone.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

const char *kName = "HeartEvtTimerFunc";

void clear_counters(vmbridge_info_t *xi) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &lh);
  xi->peer_alive = 0;
  xi->ack_wait_s = 0;
  xi->heartbeat_seen = 0;
  xi->heartbeat_misses = 0;
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

// Everything lent to the peer's applications is taken back and a new
// handshake is started.
void peer_cleanup(vmbridge_info_t *xi) {
  mark_peers_exited(xi);
  power_off_GC(xi);
  free_in_peervm_poweroff(xi);
}

}  // namespace

void power_off_GC(vmbridge_info_t *xi) {
  for (LONG p = 0; p < PORT_COUNT; ++p) {
    if (xi->map_local_dest[p][1] >= 0) do_free_mem_of_handle(xi, p);
  }
  vmbridge_log("power_off_GC", LOG_INFO, g_is_gsd ? "render do poweroffGC!\n" : "appvm do poweroffGC!\n");
}

void HeartEvtTimerFunc(WDFTIMER timer) {
  vmbridge_info_t *xi = GetDeviceContext(WdfTimerGetParentObject(timer));
  if (xi->shutting_down) {
    clear_counters(xi);
    return;
  }
  if (xi->suspending) return;
  xi->remote_domid = read_register(xi, REG_REMOTE_DOM_ID);
  xi->i_dest_vmid = LONG(read_register(xi, REG_DEST_VM_ID));
  shm_spe_info_t *info = xi->vmbridge_device_info.shm_spe_info;
  // The peer's field of the identity page, read once.
  ULONG peer_domid = info ? (g_is_gsd ? info->gdvm_domid : info->gsvm_domid) : 0xFFFFFFFF;
  bool present = xi->i_dest_vmid != -1 && peer_domid == xi->remote_domid;
  if (present) {
    xi->peer_alive = 1;
  } else {
    bool was_alive = xi->peer_alive == 1;
    if (was_alive) vmbridge_log(kName, LOG_INFO, "[HEART REPORT] You Destroy or Reboot DestVM !\n");
    clear_counters(xi);
    if (was_alive) peer_cleanup(xi);
  }
  if (xi->peer_alive != 1) return;
  xi->ack_wait_s = USHORT(xi->ack_wait_s + 5);
  if (g_is_gsd) {
    if (xi->b_evtchn_has_ready) {
      VGPU_PutCbOnRing(xi, HEARTBEAT_PORT, HEARTBEAT_PORT, GPUTXF_heartbeat_data, 0, 0, NOTIFY_ALWAYS_AFTER_UNLOCK);
    }
  } else if (xi->heartbeat_seen == 1) {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &lh);
    xi->ack_wait_s = 0;
    xi->heartbeat_seen = 0;
    xi->heartbeat_misses = 0;
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  }
  if (xi->ack_wait_s < 15) return;
  LONG misses;
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &lh);
    misses = ++xi->heartbeat_misses;
    xi->ack_wait_s = 0;
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  }
  if (misses != 3) return;
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->heartbeat_lock, &lh);
    xi->peer_alive = 0;
    xi->heartbeat_misses = 0;
    xi->ack_wait_s = 0;
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
  }
  peer_cleanup(xi);
  vmbridge_log(kName, LOG_ERROR, "[HEART REPORT] DestVM BlueScreen or Hang !\n");
}
