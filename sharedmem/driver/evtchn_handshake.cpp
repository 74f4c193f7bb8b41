// The event-channel handshake between the two VMs, the service routine of
// the channel and the DPC that consumes the rings.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

const char *kName = "EvtEvtchnTimerFunc";

// The handshake record as the peer left it, read once.
struct HandshakeRecord {
  ULONG appvm_port;
  ULONG gsd_port;
  USHORT appvm_domid;
  USHORT gsd_domid;
};

HandshakeRecord read_record(domu_evtchn_info_t *r) {
  HandshakeRecord h;
  h.appvm_port = r->appvm_port;
  h.gsd_port = r->gsd_port;
  h.appvm_domid = r->appvm_domid;
  h.gsd_domid = r->gsd_domid;
  KeMemoryBarrier();
  return h;
}

// Event-channel ports fit the driver's 16-bit signed port field.
bool valid_port(ULONG port) { return port > 0 && port <= 0x7FFF; }

// The steps below run with evtchn_lock held by the tick.
void complete_handshake(vmbridge_info_t *xi, const char *message) {
  WriteUCharNoFence(&xi->b_evtchn_has_ready, 1);
  WriteUCharNoFence(&xi->peer_poweroff, 0);
  vmbridge_log(kName, LOG_INFO, "%s", message);
  WdfTimerStop(xi->evtchn_timer, FALSE);
  vmbridge_log(kName, LOG_INFO, "evtchn timer stop sucessfully!\n");
}

// Binds the port this side holds to the event handler, once. False while
// this side holds no port.
bool bind_local_port(vmbridge_info_t *xi) {
  SHORT local_port = ReadNoFence16(&xi->i_local_evtchn_port);
  if (local_port <= 0) return false;
  if (!xi->evtchn_bound) {
    EvtChn_Bind_Export(ULONG(local_port), Vmbridge_HandleEvent, xi, 0);
    xi->evtchn_bound = 1;
    if (g_is_gsd) vmbridge_log(kName, LOG_INFO, "event channel bind to Vmbridge_HandleEvent sucessfully!\n");
  }
  return true;
}

void appvm_step(vmbridge_info_t *xi, domu_evtchn_info_t *rec) {
  USHORT local = USHORT(xi->evt_local_domid), remote = USHORT(xi->evt_remote_domid);
  rec->appvm_domid = local;
  KeMemoryBarrier();
  if (!xi->evtchn_allocated) {
    LONG port = EvtChn_AllocUnbound_Export(remote);
    vmbridge_log(kName, LOG_INFO, "[EvtChn_AllocUnbound]rDomId=%lu,xi->i_local_evtchn_port=%lu\n",
                 (unsigned long)remote, (unsigned long)port);
    // Only a real port counts as allocated: otherwise the next tick asks again.
    if (!valid_port(ULONG(port))) return;
    // The GSD VM's answer in the record belongs to an earlier port, even when
    // the new port has the same number: it is withdrawn before the new port
    // is published, so that only an answer to this port completes the side.
    rec->gsd_domid = 0;
    rec->gsd_port = 0;
    KeMemoryBarrier();
    rec->appvm_port = ULONG(port);
    WriteNoFence16(&xi->i_local_evtchn_port, SHORT(port & 0xFFFF));
    xi->evtchn_allocated = 1;
  }
  if (!bind_local_port(xi)) return;
  HandshakeRecord h = read_record(rec);
  if (h.gsd_port == 0 || h.gsd_domid != remote) return;
  complete_handshake(xi, "b_evtchn_has_ready is ok in appvm!\n");
}

void gsd_step(vmbridge_info_t *xi, domu_evtchn_info_t *rec) {
  USHORT local = USHORT(xi->evt_local_domid), remote = USHORT(xi->evt_remote_domid);
  HandshakeRecord h = read_record(rec);
  if (h.appvm_port == 0 || h.appvm_domid != remote) return;
  vmbridge_log(kName, LOG_INFO, "[EvtChn_Bind_Interdomain]remote_domid is %d,i_remote_evtchn_port=%lu\n",
               (int)remote, (unsigned long)h.appvm_port);
  if (!valid_port(h.appvm_port)) return;
  if (!xi->evtchn_allocated) {
    LONG port = EvtChn_Bind_Interdomain_Export(remote, USHORT(h.appvm_port));
    vmbridge_log(kName, LOG_INFO, "[EvtChn_Bind_Interdomain]i_local_evtchn_port=%lu, i_remote_evtchn_port=%lu\n",
                 (unsigned long)port, (unsigned long)h.appvm_port);
    if (!valid_port(ULONG(port))) return;
    WriteNoFence16(&xi->i_local_evtchn_port, SHORT(port));
    xi->evtchn_remote_port = h.appvm_port;
    rec->gsd_port = ULONG(port);
    EvtChn_ClearBit_Export(ULONG(port));
    xi->evtchn_allocated = 1;
  }
  if (!bind_local_port(xi)) return;
  rec->gsd_domid = local;
  KeMemoryBarrier();
  complete_handshake(xi, "b_evtchn_has_ready is ok in GSD!\n");
}

void handshake_tick(vmbridge_info_t *xi) {
  if (ReadUCharNoFence(&xi->shutting_down) || ReadNoFence(&xi->suspending) || xi->evtchn_withdrawn) return;
  domu_evtchn_info_t *rec = xi->domu_evtchn_info;
  if (!rec) return;
  xi->evt_local_domid = SHORT(read_register(xi, REG_LOCAL_DOM_ID) & 0xFFFF);
  xi->evt_remote_domid = SHORT(read_register(xi, REG_REMOTE_DOM_ID) & 0xFFFF);
  LONG dest = refresh_dest_vmid(xi);
  if (dest == -1 || USHORT(xi->evt_local_domid) == 0xFFFF || USHORT(xi->evt_remote_domid) == 0xFFFF) {
    // No peer: back to the start, giving up the port this side held.
    evtchn_close_locked(xi);
    return;
  }
  if (g_is_gsd) gsd_step(xi, rec);
  else appvm_step(xi, rec);
}

}  // namespace

// A tick holds evtchn_lock from start to end, so that the channel cannot be
// closed (peer power-off in the DPC, heartbeat clean-up, suspend) between
// one step of the handshake and the next: a port allocated and published
// just as the channel is closed would be marked allocated with no port.
void EvtEvtchnTimerFunc(WDFTIMER timer) {
  vmbridge_info_t *xi = GetDeviceContext(WdfTimerGetParentObject(timer));
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->evtchn_lock, &lh);
  handshake_tick(xi);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

BOOLEAN Vmbridge_HandleEvent(PVOID context) {
  auto *xi = static_cast<vmbridge_info_t *>(context);
  if (ReadNoFence(&xi->suspending)) {
    vmbridge_log("Vmbridge_HandleEvent", LOG_ERROR, "VM is doing suspend now!\n");
  } else if (ReadUCharNoFence(&xi->connected)) {
    KeInsertQueueDpc(&xi->rxtx_dpc, nullptr, nullptr);
  }
  return TRUE;
}

void Vmbridge_RxTxDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto *xi = static_cast<vmbridge_info_t *>(context);
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->dpc_lock, &lh);
  if (ReadNoFence(&xi->suspending)) {
    vmbridge_log("Vmbridge_RxTxDpc", LOG_ERROR, "VM is doing suspend now!\n");
  } else {
    vGPU_RxBufferCheck(xi);
    vGPU_TxBufferGC(xi);
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
}

namespace {

// Whether the record still names this side's completed binding. The caller
// holds evtchn_lock.
bool record_names_binding(vmbridge_info_t *xi) {
  HandshakeRecord h = read_record(xi->domu_evtchn_info);
  ULONG port = ULONG(ReadNoFence16(&xi->i_local_evtchn_port));
  USHORT local = USHORT(xi->evt_local_domid);
  if (g_is_gsd) return h.gsd_port == port && h.gsd_domid == local && h.appvm_port == xi->evtchn_remote_port;
  return h.appvm_port == port && h.appvm_domid == local;
}

}  // namespace

void recheck_evtchn_binding(vmbridge_info_t *xi) {
  bool stale = false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
  // A side that withdrew its half keeps its channel for the power-off notice.
  if (ReadUCharNoFence(&xi->b_evtchn_has_ready) && !xi->evtchn_withdrawn && xi->domu_evtchn_info &&
      !record_names_binding(xi)) {
    evtchn_close_locked(xi);
    stale = true;
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  if (!stale) return;
  vmbridge_log("recheck_evtchn_binding", LOG_INFO, "the peer set its side of the channel up again!\n");
  restart_evtchn_timer(xi);
}

