// Per-process pool mappings and the file-object callbacks: a client process
// sees both pools mapped once, shared by all its handles, until it closes
// its last handle.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/port_state.h"

// One per client process. Lives while open_count (its handles) is above 0,
// also after the device has left D0 and dropped pidToMemMap.
typedef struct _mem_map_elem_t {
  CHAR pid_key[64];
  ULONGLONG pid;
  FILE_CONTEXT mapping;
  LONG open_count;
  LONG mapped;
  FAST_MUTEX elem_mutex;
  // The device's start_count when it was made: an element of an earlier
  // start is in no map of this one, and its mapping is not in mmapNums.
  LONG start;
} mem_map_elem_t;

namespace {


NTSTATUS pid_key(CHAR (&key)[64]) {
  return RtlStringCbPrintfA(key, sizeof(key), "%lu", (unsigned long)(ULONG)(ULONG_PTR)PsGetCurrentProcessId());
}

// Maps one pool into the current process; undoes itself on failure. The
// pools are device memory, resident for good: their descriptor is built for
// non-paged memory (Vmbridge_AllocateMdl) and is neither probed nor locked,
// which Windows refuses for such a descriptor.
NTSTATUS map_one(PVOID kva, ULONG len, PMDL *mdl_out, PVOID *user_out, const char *side) {
  const char *name = "createMemMapForProcess";
  PMDL mdl = Vmbridge_AllocateMdl(kva, len);
  if (!mdl) {
    vmbridge_log(name, LOG_ERROR, "fileContext->%s_mdl is NULL\n", side);
    return STATUS_UNSUCCESSFUL;
  }
  PVOID user = nullptr;
  __try {
    user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    vmbridge_log(name, LOG_ERROR, "MmMapLockedPagesSpecifyCache %s except ntStatus[%x]\n", side,
                 (unsigned)GetExceptionCode());
    user = nullptr;
  }
  if (!user) {
    IoFreeMdl(mdl);
    return STATUS_UNSUCCESSFUL;
  }
  *mdl_out = mdl;
  *user_out = user;
  return STATUS_SUCCESS;
}

void unmap_one(PMDL *mdl, PVOID *user, const char *side) {
  const char *name = "destroyMemMapForProcess";
  if (!*mdl) {
    vmbridge_log(name, LOG_ERROR, "fileContext->%s_mdl is NULL!\n", side);
    return;
  }
  if (!*user) {
    vmbridge_log(name, LOG_ERROR, "fileContext->%s_mappedUserMem is NULL!\n", side);
    return;
  }
  MmUnmapLockedPages(*user, *mdl);
  *user = nullptr;
  IoFreeMdl(*mdl);
  *mdl = nullptr;
}

// A connection block the port's client took and never gave back goes back
// to the port that sent it, with its offset.
struct held_gc_t {
  vmbridge_info_t *xi;
  LONG port;
};

int held_gc_cb(void *element, void *context) {
  auto *e = static_cast<udp_free_elem_t *>(element);
  auto *gc = static_cast<held_gc_t *>(context);
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&gc->xi->rsp_lock, &lh);
  make_rx_response(gc->xi, SHORT(gc->port), SHORT(e->src_port), ULONG(strtoul(e->key, nullptr, 10)),
                   GPURXF_free_reply);
  KeReleaseInStackQueuedSpinLock(&lh);
  InterlockedDecrement(&gc->xi->rx_held[gc->port]);
  return 0;
}

int udp_gc_CB(void *element, void *context) {
  auto *e = static_cast<udp_free_elem_t *>(element);
  auto *xi = static_cast<vmbridge_info_t *>(context);
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->rsp_lock, &lh);
  make_rx_response(xi, 0, SHORT(e->src_port), ULONG(strtoul(e->key, nullptr, 10)), GPURXF_free_reply);
  KeReleaseInStackQueuedSpinLock(&lh);
  vmbridge_log("udp_gc_CB", LOG_INFO, "do udp_gc_CB when evtFileCleanup!\n");
  return 0;
}

// The handle's port entry, taken out of the map when `remove` is set; null
// when the handle bound no port or the device is leaving D0.
appid_entry_t *take_appid_entry(vmbridge_info_t *xi, const char *key, bool remove) {
  const char *name = "evtFileCleanup";
  appid_entry_t *entry = nullptr;
  int r = HM_MISSING;
  bool leaving = false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  leaving = ReadUCharNoFence(&xi->shutting_down) || !xi->multiAppMapAppidAsEntry;
  if (!leaving) {
    void *v = nullptr;
    r = remove ? hashmap_remove(xi->multiAppMapAppidAsEntry, key, &v) : hashmap_get(xi->multiAppMapAppidAsEntry, key, &v);
    entry = static_cast<appid_entry_t *>(v);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  if (leaving) {
    vmbridge_log(name, LOG_INFO, remove ? "[multiAppMapAppidAsEntry:hashmap_remove]enter into D0Exit!\n"
                                        : "[multiAppMapAppidAsEntry:hashmap_get]enter into D0Exit!\n");
  } else if (r != HM_OK) {
    vmbridge_log(name, LOG_INFO,
                 remove ? "[multiAppMapAppidAsEntry]multiAppMapAppidAsEntry not found, iRet = %d!\n"
                        : "[multiAppMapAppidAsEntry]hashmap entry not found, iRet = %d!\n",
                 r);
  }
  return r == HM_OK ? entry : nullptr;
}

}  // namespace

void evtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
  const char *name = "evtDeviceFileCreate";
  vmbridge_info_t *xi = GetDeviceContext(device);
  vmbridge_log(name, LOG_INFO, "user app pid=%d\n", (int)(ULONG_PTR)PsGetCurrentProcessId());
  NTSTATUS s;
  {
    FileLockHold hold(xi);
    s = createMemMap(device, request, GetFileContext(file));
  }
  if (s < 0) {
    vmbridge_log(name, LOG_ERROR, "createMemMap failed, status 0x%x\n", (unsigned)s);
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  // After the mapping, whose copy fills the whole context.
  start_handle_hold(GetFileContext(file));
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void evtFileClose(WDFFILEOBJECT) {}

NTSTATUS createMemMap(WDFDEVICE device, WDFREQUEST, PFILE_CONTEXT fc) {
  const char *name = "createMemMap";
  vmbridge_info_t *xi = GetDeviceContext(device);
  if (ReadNoFence(&xi->suspending)) {
    vmbridge_log(name, LOG_ERROR, "VM is doing suspend now!\n");
    return STATUS_UNSUCCESSFUL;
  }
  if (!ReadUCharNoFence(&xi->d0_built)) return STATUS_UNSUCCESSFUL;
  CHAR key[64];
  NTSTATUS s = pid_key(key);
  if (!NT_SUCCESS(s)) return s;
  ExAcquireFastMutex(&xi->pidToMemMap_mutex);
  if (ReadUCharNoFence(&xi->shutting_down) || !xi->pidToMemMap) {
    vmbridge_log(name, LOG_INFO, "enter into D0Exit!\n");
    ExReleaseFastMutex(&xi->pidToMemMap_mutex);
    return STATUS_UNSUCCESSFUL;
  }
  void *v = nullptr;
  mem_map_elem_t *e = nullptr;
  if (hashmap_get(xi->pidToMemMap, key, &v) == HM_OK) {
    e = static_cast<mem_map_elem_t *>(v);
  } else {
    e = static_cast<mem_map_elem_t *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(mem_map_elem_t), VMBRIDGE_TAG));
    if (!e) {
      ExReleaseFastMutex(&xi->pidToMemMap_mutex);
      vmbridge_log(name, LOG_ERROR, "malloc elem failed\n");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(e, sizeof(*e));
    RtlCopyMemory(e->pid_key, key, sizeof(key));
    e->pid = ULONGLONG(ULONG_PTR(PsGetCurrentProcessId()));
    e->start = ReadNoFence(&xi->start_count);
    ExInitializeFastMutex(&e->elem_mutex);
    int r = hashmap_put(xi->pidToMemMap, e->pid_key, e);
    if (r != HM_OK) {
      ExReleaseFastMutex(&xi->pidToMemMap_mutex);
      ExFreePoolWithTag(e, VMBRIDGE_TAG);
      vmbridge_log(name, LOG_ERROR, "[pidToMemMap]failed to hashmap_put, iRet = %d!\n", r);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ExAcquireFastMutex(&e->elem_mutex);
  e->open_count++;
  fc->owner = e;
  if (e->mapped) {
    *fc = e->mapping;
    fc->owner = e;
  } else {
    s = createMemMapForProcess(xi, &e->mapping);
    if (!NT_SUCCESS(s)) {
      vmbridge_log(name, LOG_ERROR, "createMemMap failed, status[0x%x]\n", (unsigned)s);
      ExReleaseFastMutex(&e->elem_mutex);
      ExReleaseFastMutex(&xi->pidToMemMap_mutex);
      destroyMemMap(xi, fc);
      return s;
    }
    e->mapped = 1;
    *fc = e->mapping;
    fc->owner = e;
    LONG n = InterlockedIncrement(&xi->mmapNums);
    vmbridge_log(name, LOG_INFO, "InterlockedIncrement:xi->mmapNums=%ld\n", (long)n);
  }
  ExReleaseFastMutex(&e->elem_mutex);
  ExReleaseFastMutex(&xi->pidToMemMap_mutex);
  RtlCopyMemory(fc->vmid_text, xi->own_vmid_text, sizeof(fc->vmid_text));
  fc->start = e->start;
  return STATUS_SUCCESS;
}

NTSTATUS createMemMapForProcess(vmbridge_info_t *xi, PFILE_CONTEXT fc) {
  const char *name = "createMemMapForProcess";
  vmbridge_log(name, LOG_INFO, "[pidToMemMap]do createMemMap!\n");
  xi->i_own_vmid = LONG(read_register(xi, REG_OWN_VM_ID));
  LONG dest = LONG(read_register(xi, REG_DEST_VM_ID));
  WriteNoFence(&xi->i_dest_vmid, dest);
  if (xi->i_own_vmid == -1) {
    vmbridge_log(name, LOG_ERROR, "xi->i_own_vmid is -1,xi->i_own_vmid=%d,xi->i_dest_vmid=%d\n", (int)xi->i_own_vmid,
                 (int)dest);
    return STATUS_UNSUCCESSFUL;
  }
  RtlStringCbPrintfA(xi->own_vmid_text, sizeof(xi->own_vmid_text), "%lx", (unsigned long)(ULONG)xi->i_own_vmid);
  vmbridge_device_info_t &d = xi->vmbridge_device_info;
  FILE_CONTEXT local;
  RtlZeroMemory(&local, sizeof(local));
  local.tx_kva = d.own_pool_va;
  local.tx_len = d.own_pool_len;
  if (!d.own_pool_va || !NT_SUCCESS(map_one(d.own_pool_va, d.own_pool_len, &local.tx_mdl, &local.tx_mappedUserMem, "tx"))) {
    return STATUS_UNSUCCESSFUL;
  }
  vmbridge_log(name, LOG_INFO, "[tx]fileContext->tx_mappedUserMem[%p]\n", local.tx_mappedUserMem);
  local.rx_kva = d.peer_pool_va;
  local.rx_len = d.peer_pool_len;
  if (!d.peer_pool_va ||
      !NT_SUCCESS(map_one(d.peer_pool_va, d.peer_pool_len, &local.rx_mdl, &local.rx_mappedUserMem, "rx"))) {
    unmap_one(&local.tx_mdl, &local.tx_mappedUserMem, "tx");
    return STATUS_UNSUCCESSFUL;
  }
  vmbridge_log(name, LOG_INFO, "[rx]fileContext->rx_mappedUserMem[0x%p]\n", local.rx_mappedUserMem);
  *fc = local;
  return STATUS_SUCCESS;
}

void destroyMemMapForProcess(PFILE_CONTEXT fc) {
  vmbridge_log("destroyMemMapForProcess", LOG_INFO, "[pidToMemMap]do destroyMemMap!\n");
  unmap_one(&fc->tx_mdl, &fc->tx_mappedUserMem, "tx");
  unmap_one(&fc->rx_mdl, &fc->rx_mappedUserMem, "rx");
}

namespace {

// The mapping lives in the process that opened the device; the last handle
// may be closed by another process (a duplicated or inherited handle), so the
// unmap runs attached to the owner. An owner that is gone took its address
// space, and the mapping in it, along.
void unmap_in_owner(mem_map_elem_t *e) {
  HANDLE owner = (HANDLE)(ULONG_PTR)e->pid;
  if (PsGetCurrentProcessId() == owner) {
    destroyMemMapForProcess(&e->mapping);
    return;
  }
  PEPROCESS process = nullptr;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(owner, &process))) {
    vmbridge_log("destroyMemMap", LOG_WARNING, "the process %lu that mapped the pools is gone!\n",
                 (unsigned long)e->pid);
    if (e->mapping.tx_mdl) IoFreeMdl(e->mapping.tx_mdl);
    if (e->mapping.rx_mdl) IoFreeMdl(e->mapping.rx_mdl);
    e->mapping.tx_mdl = e->mapping.rx_mdl = nullptr;
    return;
  }
  KAPC_STATE state;
  KeStackAttachProcess(process, &state);
  destroyMemMapForProcess(&e->mapping);
  KeUnstackDetachProcess(&state);
  ObDereferenceObject(process);
}

}  // namespace

void destroyMemMap(vmbridge_info_t *xi, PFILE_CONTEXT fc) {
  const char *name = "destroyMemMap";
  mem_map_elem_t *e = fc->owner;
  if (!e) return;
  fc->owner = nullptr;
  ExAcquireFastMutex(&xi->pidToMemMap_mutex);
  bool leaving = ReadUCharNoFence(&xi->shutting_down) || !xi->pidToMemMap;
  if (leaving) vmbridge_log(name, LOG_INFO, "enter into D0Exit!\n");
  // The process's element of a later start, under the same key, is not this one.
  bool earlier = e->start != ReadNoFence(&xi->start_count);
  ExAcquireFastMutex(&e->elem_mutex);
  if (--e->open_count > 0) {
    ExReleaseFastMutex(&e->elem_mutex);
    ExReleaseFastMutex(&xi->pidToMemMap_mutex);
    return;
  }
  // The process's last handle: its one mapping goes, once. The element is
  // still in the map unless the device has dropped the map since.
  LONG was_mapped = e->mapped;
  if (was_mapped) unmap_in_owner(e);
  if (!leaving && !earlier) {
    int r = hashmap_remove(xi->pidToMemMap, e->pid_key, nullptr);
    if (r != HM_OK) vmbridge_log(name, LOG_ERROR, "[pidToMemMap]failed to hashmap_remove, iRet = %d!\n", r);
  }
  ExReleaseFastMutex(&e->elem_mutex);
  ExFreePoolWithTag(e, VMBRIDGE_TAG);
  if (was_mapped && !earlier) {
    LONG n = InterlockedDecrement(&xi->mmapNums);
    vmbridge_log(name, LOG_INFO, "InterlockedDecrement:xi->mmapNums=%ld\n", (long)n);
    if (ReadNoFence(&xi->suspending)) KeSetEvent(&xi->unmapped_event, IO_NO_INCREMENT, FALSE);
  }
  ExReleaseFastMutex(&xi->pidToMemMap_mutex);
}

namespace {

// What the handle's bound port leaves behind, under file_lock: its waiters,
// its held receives, the peer's exit notice, its entry and its blocks.
void release_file_port(vmbridge_info_t *xi, WDFFILEOBJECT file) {
  const char *name = "evtFileCleanup";
  CHAR key[32];
  RtlStringCbPrintfA(key, sizeof(key), "%p", (void *)file);
  RtlStringCbCatA(key, sizeof(key), GetFileContext(file)->vmid_text);
  appid_entry_t *entry = ReadUCharNoFence(&xi->d0_built) ? take_appid_entry(xi, key, false) : nullptr;
  if (!entry) return;
  LONG p = entry->map_idx;
  if (p < 0 || p >= PORT_COUNT) return;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->exit_lock, &lh);
  // Waiters and the request consumer read these without the lock.
  WriteNoFence16(&xi->local_exit_flag[p], 1);
  if (p < 4) WriteUCharNoFence(&xi->dispatcher_running[p], 0);
  KeReleaseInStackQueuedSpinLock(&lh);
  // A pass of the request consumer that found the port open has filed what
  // it found once it lets rx_lock go; later passes give back what comes.
  KeAcquireInStackQueuedSpinLock(&xi->rx_lock, &lh);
  KeReleaseInStackQueuedSpinLock(&lh);
  bool leaving;
  held_gc_t held{xi, p};
  // One step against the peer clean-ups, which answer and forget the port's
  // entries and records under udp_lock too: what the handle's receives took
  // is answered from its record, what they did not from the table.
  KeAcquireInStackQueuedSpinLock(&xi->udp_lock, &lh);
  leaving = ReadUCharNoFence(&xi->shutting_down) != 0;
  if (!leaving) {
    hashmap_iterate(xi->udpFreeMemMap[p], udp_gc_CB, xi);
    hashmap_clear(xi->udpFreeMemMap[p], free_elem_cb, nullptr);
    hashmap_iterate(xi->rx_held_map[p], held_gc_cb, &held);
    hashmap_clear(xi->rx_held_map[p], free_elem_cb, nullptr);
    if (xi->rx_table) answer_untaken_entries(xi, p);
    KLOCK_QUEUE_HANDLE rh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->rsp_lock, &rh);
    while (xi->rx_held[p] > 0) {
      make_rx_response(xi, CONTROL_PORT, CONTROL_PORT, 0, GPUIF_RSP_FOR_MISSED);
      InterlockedDecrement(&xi->rx_held[p]);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&rh);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  if (leaving) vmbridge_log(name, LOG_INFO, "[udpFreeMemMap]enter into D0Exit!\n");
  // The connection ends from whatever state it is in: a session gets its
  // exit, and the port waits for the peer's; an accept or a connect under
  // way ends here (a request the peer filed was answered above, a reply
  // still to come gets its exit then), and the peer sends nothing more.
  SHORT peer = INVALID_PORT;
  change_connection(xi, p, kConnClose, INVALID_PORT, &peer);
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  SHORT own = xi->map_local_dest[p][0];
  KeReleaseInStackQueuedSpinLock(&lh);
  vmbridge_log(name, LOG_INFO,
               ReadNoFence16(&xi->exit_flag[p]) ? "Peer already exit. pid[%d], map_idx[%d], peer[%d]!\n"
                                : "This side exits first. pid[%d], map_idx[%d], peer[%d]!\n",
               (int)(ULONG_PTR)PsGetCurrentProcessId(), (int)p, (int)peer);
  if (own >= 0 && peer >= 0 && refresh_dest_vmid(xi) != -1 && ReadUCharNoFence(&xi->b_evtchn_has_ready)) {
    VGPU_PutCbOnRing(xi, own, peer, GPUTXF_exit_data, 0, 0, NOTIFY_ALWAYS_AFTER_UNLOCK);
  }
  entry = take_appid_entry(xi, key, true);
  if (!entry) return;
  ExFreePoolWithTag(entry, VMBRIDGE_TAG);
  fail_parked_receives(xi, p);
  if (xi->rx_table) RtlZeroMemory(xi->rx_table[p], sizeof(xi->rx_table[p]));
  if (peer_port_of(xi, p) < 0) free_closed_port(xi, p);
  else try_free_mem_of_handle(xi, p, EXIT_SEEN_LOCAL);
}

}  // namespace

void evtFileCleanup(WDFFILEOBJECT file) {
  vmbridge_info_t *xi = GetDeviceContext(WdfFileObjectGetDevice(file));
  // First: the handle's requests still in flight change nothing of a port
  // from here on, and those that wait end now.
  end_handle_hold(GetFileContext(file));
  FileLockHold hold(xi);
  destroyMemMap(xi, GetFileContext(file));
  // A handle of an earlier start has no port or ids in this one.
  if (GetFileContext(file)->start != ReadNoFence(&xi->start_count)) return;
  release_file_port(xi, file);
  // Port ids the handle took and did not bind go back.
  LONG ids = InterlockedExchange(&GetFileContext(file)->handed_ids, 0);
  if (ReadUCharNoFence(&xi->d0_built)) {
    for (LONG id = CREATE_PORT_BEGIN; id < PORT_COUNT; ++id) {
      if (ids & (1 << id)) release_unbound_port(xi, id);
    }
  }
}
