// Power transitions (the run-time state is built at the first D0 entry and
// torn down at the last D0 exit) and the VM's save and restore.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/port_state.h"

namespace {

const char *state_name(WDF_POWER_DEVICE_STATE s) {
  switch (s) {
    case WdfPowerDeviceD0: return "WdfPowerDeviceD0\n";
    case WdfPowerDeviceD1: return "WdfPowerDeviceD1\n";
    case WdfPowerDeviceD2: return "WdfPowerDeviceD2\n";
    case WdfPowerDeviceD3: return "WdfPowerDeviceD3\n";
    case WdfPowerDeviceD3Final: return "WdfPowerDeviceD3Final\n";
    case WdfPowerDevicePrepareForHibernation: return "WdfPowerDevicePrepareForHibernation\n";
    default: return nullptr;
  }
}

void log_state(const char *log_name, WDF_POWER_DEVICE_STATE s) {
  if (const char *n = state_name(s)) vmbridge_log(log_name, LOG_INFO, "%s", n);
  else vmbridge_log(log_name, LOG_INFO, "Unknown WdfPowerDevice state %d\n", (int)s);
}

// The heartbeat first: its peer clean-up starts the handshake timer again.
void stop_timers(vmbridge_info_t *xi, BOOLEAN wait) {
  WdfTimerStop(xi->heartbeat_timer, wait);
  WdfTimerStop(xi->evtchn_timer, wait);
}

struct LockPair {
  vmbridge_info_t *xi;
  KLOCK_QUEUE_HANDLE dpc;
  explicit LockPair(vmbridge_info_t *x) : xi(x) {
    KeWaitForSingleObject(&xi->file_lock, Executive, KernelMode, FALSE, nullptr);
    KeAcquireInStackQueuedSpinLock(&xi->dpc_lock, &dpc);
  }
  ~LockPair() {
    KeReleaseInStackQueuedSpinLock(&dpc);
    KeReleaseMutex(&xi->file_lock, FALSE);
  }
};

// Holds the device's power_lock for one suspend or resume.
struct PowerLock {
  vmbridge_info_t *xi;
  explicit PowerLock(vmbridge_info_t *x) : xi(x) {
    KeWaitForSingleObject(&xi->power_lock, Executive, KernelMode, FALSE, nullptr);
  }
  ~PowerLock() { KeSetEvent(&xi->power_lock, IO_NO_INCREMENT, FALSE); }
};

}  // namespace

namespace {

// The run-time state of the first D0 entry.
NTSTATUS build_run_state(vmbridge_info_t *xi, const char *name) {
  KeInitializeSpinLock(&xi->tx_gc_lock);
  if (!Vmbridge_TxInit(xi)) return STATUS_UNSUCCESSFUL;
  if (!Vmbridge_RxInit(xi)) {
    vmbridge_log(name, LOG_ERROR, "Vmbridge_RxInit failed!\n");
    return STATUS_UNSUCCESSFUL;
  }
  xi->appid_bitmap = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, 5, VMBRIDGE_TAG));
  if (!xi->appid_bitmap) {
    vmbridge_log(name, LOG_ERROR, "appid_bitmap ExAllocatePoolWithTag FAILED\n");
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(xi->appid_bitmap, 5);
  KeInitializeSpinLock(&xi->bitmap_lock);
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->bitmap_lock, &lh);
    *reinterpret_cast<ULONG *>(xi->appid_bitmap) |= 0xF;
    xi->next_port_id = CREATE_PORT_BEGIN;
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  xi->multiAppMapAppidAsEntry = hashmap_create();
  if (!xi->multiAppMapAppidAsEntry) {
    vmbridge_log(name, LOG_ERROR, "hashmap_create xi->multiAppMapAppidAsEntry failed!\n");
    return STATUS_UNSUCCESSFUL;
  }
  // The new map, the new count of mapped processes and the new start number
  // appear at once: the clean-up of a handle of an earlier start decides
  // under this mutex whether the mapping it drops is counted in mmapNums.
  hashmap_t *pids = hashmap_create();
  ExAcquireFastMutex(&xi->pidToMemMap_mutex);
  xi->pidToMemMap = pids;
  WriteNoFence(&xi->mmapNums, 0);
  InterlockedIncrement(&xi->start_count);
  ExReleaseFastMutex(&xi->pidToMemMap_mutex);
  if (!pids) {
    vmbridge_log(name, LOG_ERROR, "hashmap_create xi->pidToMemMap failed!\n");
    return STATUS_UNSUCCESSFUL;
  }
  ExInitializeNPagedLookasideList(&xi->malloc_elem_lookaside, nullptr, nullptr, 0, sizeof(malloc_mem_elem_t),
                                  VMBRIDGE_TAG, 0);
  xi->malloc_lookaside_ready = 1;
  for (int i = 0; i < PORT_COUNT; ++i) {
    xi->map_local_dest[i][0] = INVALID_PORT;
    change_connection_locked(xi, i, kConnIdle);
    xi->udpFreeMemMap[i] = hashmap_create();
    if (!xi->udpFreeMemMap[i]) {
      vmbridge_log(name, LOG_ERROR, "hashmap_create xi->udpFreeMemMap failed(map_i=%d)!\n", i);
      return STATUS_UNSUCCESSFUL;
    }
    xi->rx_held_map[i] = hashmap_create();
    if (!xi->rx_held_map[i]) {
      vmbridge_log(name, LOG_ERROR, "hashmap_create xi->rx_held_map failed(map_i=%d)!\n", i);
      return STATUS_UNSUCCESSFUL;
    }
  }
  KeInitializeSpinLock(&xi->udp_lock);
  KeInitializeSpinLock(&xi->port_queue_lock);
  WriteUCharNoFence(&xi->connected, 1);
  WriteNoFence(&xi->i_dest_vmid, -1);
  RtlZeroMemory(xi->dispatcher_running, sizeof(xi->dispatcher_running));
  WriteUCharNoFence(&xi->peer_poweroff, 0);
  WriteUCharNoFence(&xi->shutting_down, 0);
  // Everything the timer callbacks take or read is in place before the
  // first of them can run.
  KeInitializeEvent(&xi->power_lock, SynchronizationEvent, TRUE);
  KeInitializeSpinLock(&xi->dpc_lock);
  KeInitializeEvent(&xi->unmapped_event, SynchronizationEvent, FALSE);
  WriteNoFence(&xi->suspending, 0);
  WriteUCharNoFence(&xi->d0_built, 1);
  WdfTimerStart(xi->heartbeat_timer, WDF_REL_TIMEOUT_IN_SEC(1));
  vmbridge_log(name, LOG_INFO, "heartbeat timer start sucessfully!\n");
  if (!xi->domu_evtchn_info && !map_handshake_page(xi, name)) return STATUS_UNSUCCESSFUL;
  WdfTimerStart(xi->evtchn_timer, WDF_REL_TIMEOUT_IN_MS(10));
  vmbridge_log(name, LOG_INFO, "evtchn timer start sucessfully!\n");
  return STATUS_SUCCESS;
}

// Frees whatever part of the run-time state was built and gives back the BAR
// mappings. No timer runs any more. The final D0 exit holds file_lock: a
// handle's clean-up reads and takes what goes here, and KMDF runs it beside
// the power callbacks; one that comes later finds the device gone (d0_built
// 0, the maps null). After a failed D0 entry no handle of this start exists,
// and one of an earlier start takes nothing of it.
void free_run_state(WDFDEVICE device) {
  vmbridge_info_t *xi = GetDeviceContext(device);
  evtchn_close(xi);
  KeFlushQueuedDpcs();
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->rx_lock, &lh);
    WriteUCharNoFence(&xi->dpc_stopped, 1);
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  // Receives parked on a port end with this start: an entry of the next one
  // belongs to the handle that binds the port then.
  for (LONG p = 0; p < PORT_COUNT; ++p) fail_parked_receives(xi, p);
  WriteUCharNoFence(&xi->tx_stopped, 1);
  replace_mempool(xi, nullptr);
  ExAcquireFastMutex(&xi->pidToMemMap_mutex);
  // Each element belongs to the handles that count in it; the last of them frees it.
  hashmap_destroy(xi->pidToMemMap, nullptr, nullptr);
  xi->pidToMemMap = nullptr;
  ExReleaseFastMutex(&xi->pidToMemMap_mutex);
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
    hashmap_destroy(xi->multiAppMapAppidAsEntry, free_elem_cb, nullptr);
    xi->multiAppMapAppidAsEntry = nullptr;
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->udp_lock, &lh);
    for (auto &m : xi->udpFreeMemMap) {
      hashmap_destroy(m, free_elem_cb, nullptr);
      m = nullptr;
    }
    for (auto &m : xi->rx_held_map) {
      hashmap_destroy(m, free_elem_cb, nullptr);
      m = nullptr;
    }
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  if (xi->tx_lookaside_ready) {
    ExDeleteNPagedLookasideList(&xi->tx_elem_lookaside);
    xi->tx_lookaside_ready = 0;
  }
  {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &lh);
    for (auto &m : xi->malloc_mem_map) {
      hashmap_destroy(m, free_lookaside_elem_cb, &xi->malloc_elem_lookaside);
      m = nullptr;
    }
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  if (xi->appid_bitmap) ExFreePoolWithTag(xi->appid_bitmap, VMBRIDGE_TAG);
  xi->appid_bitmap = nullptr;
  if (xi->rx_table) ExFreePoolWithTag(xi->rx_table, VMBRIDGE_TAG);
  xi->rx_table = nullptr;
  release_device_resources(device);
  if (xi->malloc_lookaside_ready) {
    ExDeleteNPagedLookasideList(&xi->malloc_elem_lookaside);
    xi->malloc_lookaside_ready = 0;
  }
  if (g_xi == xi) g_xi = nullptr;
  WriteUCharNoFence(&xi->d0_built, 0);
}

}  // namespace

NTSTATUS evtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
  const char *name = "evtDeviceD0Entry";
  log_state(name, previous);
  vmbridge_info_t *xi = GetDeviceContext(device);
  WriteUCharNoFence(&xi->io_stopping, 0);
  if (previous != WdfPowerDeviceD3Final) return STATUS_SUCCESS;
  NTSTATUS s = build_run_state(xi, name);
  if (!NT_SUCCESS(s)) {
    // No D0 exit follows an entry that failed: what it built and what
    // prepare hardware mapped are given back here.
    WriteUCharNoFence(&xi->shutting_down, 1);
    stop_timers(xi, TRUE);
    free_run_state(device);
    return s;
  }
  g_xi = xi;
  vmbridge_log(name, LOG_INFO, "REGISTER SUSPEND, g_xi:%p\n", xi);
  RtlZeroMemory(&xi->suspend_reg, sizeof(xi->suspend_reg));
  RtlStringCbPrintfA(xi->suspend_reg.key, sizeof(xi->suspend_reg.key), "%p", xi);
  xi->suspend_reg.suspend = Vmbridge_Suspend;
  xi->suspend_reg.resume = Vmbridge_Resume;
  if (vmbridge_register_drv_suspendresume(&xi->suspend_reg) != 0) {
    vmbridge_log(name, LOG_ERROR, "register suspend resume failed!\n");
  } else {
    xi->suspend_registered = 1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS evtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
  if (previous != WdfPowerDeviceD3Final) return STATUS_SUCCESS;
  write_domid_to_identity_page(GetDeviceContext(device), "evtDeviceD0EntryPostInterruptsEnabled");
  return STATUS_SUCCESS;
}

NTSTATUS evtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
  const char *name = "evtDeviceD0ExitPreInterruptsDisabled";
  log_state(name, target);
  if (target != WdfPowerDeviceD3Final) return STATUS_SUCCESS;
  vmbridge_info_t *xi = GetDeviceContext(device);
  if (!ReadUCharNoFence(&xi->d0_built)) return STATUS_SUCCESS;
  // Withdrawn before the notice goes: the peer takes it by closing its end,
  // which leaves this side's port unbound again, and its restarted handshake
  // must find nothing here to bind to until this VM starts anew.
  evtchn_withdraw(xi);
  if (refresh_dest_vmid(xi) == -1 || !ReadUCharNoFence(&xi->b_evtchn_has_ready)) return STATUS_SUCCESS;
  VGPU_PutCbOnRing(xi, 0, 0, GPUVM_poweroff_data, 0, 0, NOTIFY_ALWAYS_AFTER_UNLOCK);
  vmbridge_log(name, LOG_INFO, "send GPUVM_poweroff_data to peer vm!\n");
  return STATUS_SUCCESS;
}

NTSTATUS evtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
  const char *name = "evtDeviceD0Exit";
  log_state(name, target);
  if (target != WdfPowerDeviceD3Final) return STATUS_SUCCESS;
  vmbridge_info_t *xi = GetDeviceContext(device);
  if (!ReadUCharNoFence(&xi->d0_built)) {
    release_device_resources(device);
    return STATUS_SUCCESS;
  }
  // Withdrawn first: this returns once no suspend or resume of the device
  // runs, and none starts afterwards.
  if (xi->suspend_registered) {
    vmbridge_unregister_drv_suspendresume(xi->suspend_reg.key);
    xi->suspend_registered = 0;
  }
  {
    // After the withdrawal, which waits for a suspend that may be waiting for
    // file_lock. A clean-up under way ends before anything goes; the timer
    // callbacks and the DPC waited for here never take file_lock.
    FileLockHold files(xi);
    WriteUCharNoFence(&xi->shutting_down, 1);
    KeMemoryBarrier();
    if (shm_spe_info_t *info = xi->vmbridge_device_info.shm_spe_info) {
      if (g_is_gsd) {
        info->gsvm_domid = 0xFFFFFFFF;
        vmbridge_log(name, LOG_INFO, "shm_spe_info->gsvm_domid = %d;\n", -1);
      } else {
        info->gdvm_domid = 0xFFFFFFFF;
        RtlZeroMemory(const_cast<CHAR *>(info->local_domid_uuid), sizeof(info->local_domid_uuid));
        vmbridge_log(name, LOG_INFO, "shm_spe_info->gdvm_domid = %d;\n", -1);
      }
    }
    stop_timers(xi, TRUE);
    vmbridge_log(name, LOG_INFO, "evtchn timer stop sucessfully when poweroff or reboot!\n");
    vmbridge_log(name, LOG_INFO, "heartbeat timer stop sucessfully when poweroff or reboot!\n");
    free_run_state(device);
  }
  // The next start publishes this side's half of the record again.
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
  xi->evtchn_withdrawn = 0;
  KeReleaseInStackQueuedSpinLock(&lh);
  return STATUS_SUCCESS;
}

int Vmbridge_Suspend(drv_suspendresume_t *reg) {
  const char *name = "Vmbridge_Suspend";
  vmbridge_log(name, LOG_INFO, "[Suspend] suspend begin!\n");
  vmbridge_info_t *xi = CONTAINING_RECORD(reg, vmbridge_info_t, suspend_reg);
  PowerLock power(xi);
  bool mine = false;
  {
    LockPair locks(xi);
    if (InterlockedCompareExchange(&xi->suspending, 1, 0) == 0) {
      mine = true;
      stop_timers(xi, FALSE);
      mark_peers_exited(xi);
    }
  }
  if (mine) {
    // A tick that was under way when the timers were stopped ends before
    // anything it uses is torn down; only here may the suspend wait for it.
    stop_timers(xi, TRUE);
    // Client processes drop their pool mappings when they close their handles.
    LARGE_INTEGER one_second;
    one_second.QuadPart = -10000000LL;
    while (InterlockedCompareExchange(&xi->mmapNums, 0, 0) != 0) {
      vmbridge_log(name, LOG_INFO, "[Suspend]sleep 1S...!IRQL:%d\n", (int)KeGetCurrentIrql());
      KeWaitForSingleObject(&xi->unmapped_event, Executive, KernelMode, FALSE, &one_second);
    }
  }
  {
    LockPair locks(xi);
    if (mine) {
      power_off_GC(xi);
      forget_peer_ports(xi);
      WriteNoFence(&xi->i_dest_vmid, -1);
      clear_heartbeat(xi);
      evtchn_close(xi);
      replace_mempool(xi, nullptr);
    }
    vmbridge_log("iounmmap", 3, "enter into iounmmap!\n");
    xi->ioring_mmio_alloc = 0;
    unmap_bars(xi);
    vmbridge_log("iounmmap", 3, "leave from iounmap!\n");
  }
  vmbridge_log(name, LOG_INFO, "[Suspend] suspend end!\n");
  return 0;
}

int Vmbridge_Resume(drv_suspendresume_t *reg) {
  const char *name = "Vmbridge_Resume";
  vmbridge_log(name, LOG_INFO, "[Resume] Resume begin!\n");
  vmbridge_info_t *xi = CONTAINING_RECORD(reg, vmbridge_info_t, suspend_reg);
  PowerLock power(xi);
  // Only a suspended device has anything to map again.
  if (InterlockedCompareExchange(&xi->suspending, 1, 1) != 1) {
    vmbridge_log(name, LOG_WARNING, "[Resume] no suspend to resume from!\n");
    return 0;
  }
  if (!NT_SUCCESS(reiommap(xi))) {
    vmbridge_log(name, LOG_ERROR, "[Resume]failed to reiommap!\n");
    return -1;
  }
  restart_evtchn_timer(xi);
  WdfTimerStart(xi->heartbeat_timer, WDF_REL_TIMEOUT_IN_SEC(1));
  InterlockedExchange(&xi->suspending, 0);
  KeResetEvent(&xi->unmapped_event);
  vmbridge_log(name, LOG_INFO, "[Resume] Resume end!\n");
  return 0;
}
