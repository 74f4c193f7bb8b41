// Block requests and pool statistics: blocks of the own pool handed out,
// received blocks given back to the peer, and what the caller may ask about
// the pools and the domain.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/port_state.h"

namespace {

// Writes `status` into the record's status field and fails the request.
void refuse(WDFREQUEST request, int *status_field, int status) {
  *status_field = status;
  // The request fails with STATUS_UNSUCCESSFUL while the output record carries the driver's own
  // code, so the caller can still tell which check refused it.
  WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
}

// What both block requests check before they read their input: a ready
// channel, a bound port (*port) that no side has left, and an input of
// `in_size` bytes. The input, or nullptr when the request was refused.
PVOID checked_input(vmbridge_info_t *xi, WDFREQUEST request, const char *name, int *status_field, size_t in_size,
                    LONG *port) {
  // The checks go from the device to the handle to the input: no port state is looked at without a
  // ready channel, and the input is read only once the port has passed.
  if (!ReadUCharNoFence(&xi->b_evtchn_has_ready)) {
    refuse(request, status_field, EVTCHN_NOT_READY);
    return nullptr;
  }
  // A negative result means the handle holds no port, which is refused with APP_NOT_BOUND.
  LONG p = bound_port(xi, request, false);
  if (p < 0) {
    refuse(request, status_field, APP_NOT_BOUND);
    return nullptr;
  }
  // A port that either side has left is refused with that exit status itself rather than a generic
  // code, so the caller learns which side left.
  int st = port_exit_status(xi, p);
  if (st != XFER_OK) {
    log_port_exit(name, st);
    refuse(request, status_field, st);
    return nullptr;
  }
  PVOID in = nullptr;
  // in_size is the least length accepted: a shorter input fails here and none of it is read.
  NTSTATUS s = WdfRequestRetrieveInputBuffer(request, in_size, &in, nullptr);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveInputBuffer status[0x%x]\n", (unsigned)s);
    refuse(request, status_field, BAD_INPUT_BUFFER);
    return nullptr;
  }
  *port = p;
  // *port is written only on this path, so the caller's port variable keeps its starting value on
  // every refusal above.
  return in;
}

}  // namespace

void ioCtlGetMappedAddr(WDFQUEUE, WDFREQUEST Request, size_t, size_t) {
  PVOID out = nullptr;
  NTSTATUS s = WdfRequestRetrieveOutputBuffer(Request, sizeof(mapped_addr_info_t), &out, nullptr);
  if (!NT_SUCCESS(s)) {
    vmbridge_log("ioCtlGetMappedAddr", LOG_ERROR, "Error WdfRequestRetrieveOutputBuffer status[0x%x]\n", (unsigned)s);
    WdfRequestComplete(Request, s);
    return;
  }
  PFILE_CONTEXT fc = file_of(Request);
  mapped_addr_info_t info;
  // The record is read in first, so any fields this request does not set go back to the caller as
  // they came.
  RtlCopyMemory(&info, out, sizeof(info));
  info.tx_mappedUserMem = (ULONG_PTR)fc->tx_mappedUserMem;
  info.tx_len = fc->tx_len;
  info.rx_mappedUserMem = (ULONG_PTR)fc->rx_mappedUserMem;
  info.rx_len = fc->rx_len;
  RtlCopyMemory(out, &info, sizeof(info));
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(mapped_addr_info_t));
}

// Every failure after buddy_alloc returns the block with buddy_free before refusing, and the
// element too once it exists, so a failed request keeps nothing of the pool.
void ioCtlGetFreeBuf(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength) {
  const char *name = "ioCtlGetFreeBuf";
  vmbridge_info_t *xi = context_of(Queue);
  auto *out = static_cast<malloc_output_info_t *>(output_record(
      Request, sizeof(malloc_output_info_t), name,
      "sizeof(malloc_output_info_t)(%d) > stOutputLen(%d),InputBufferlength = %d,OutputBufferLength = %d\n",
      InputBufferLength, OutputBufferLength));
  if (!out) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  LONG p = -1;
  PVOID in = checked_input(xi, Request, name, &out->status, sizeof(LONG), &p);
  if (!in) return;
  LONG len = 0;
  RtlCopyMemory(&len, in, sizeof(len));
  // Zero or negative lengths are refused before the pool lock is taken: len = 0 gives BAD_MEM_LEN.
  if (len <= 0) {
    vmbridge_log(name, LOG_ERROR, "i_user_mem_len <= 0(%d)\n", (int)len);
    return refuse(Request, &out->status, BAD_MEM_LEN);
  }
  PUCHAR block = nullptr;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
  // The pool may be absent, so it is checked under pool_lock; a null pool leaves block null and
  // reads as POOL_EXHAUSTED.
  if (xi->mempool) block = static_cast<PUCHAR>(buddy_alloc(xi->mempool->buddy, ULONGLONG(len)));
  KeReleaseInStackQueuedSpinLock(&lh);
  if (!block) return refuse(Request, &out->status, POOL_EXHAUSTED);
  PFILE_CONTEXT fc = file_of(Request);
  // The block's distance from the pool base is its offset in the caller's tx mapping too: a block
  // at base + 0x3000 gives offset 0x3000 and the address tx_mappedUserMem + 0x3000.
  LONGLONG wide = LONGLONG(block - xi->vmbridge_device_info.buddy_base_addr);
  LONG offset = LONG(wide);
  // The bound is checked on the 64-bit distance, so a distance beyond LONG range is refused
  // instead of wrapping into the LONG offset.
  if (wide < 0 || wide >= LONGLONG(fc->tx_len) - 1) {
    vmbridge_log(name, LOG_ERROR, "lOffset = %d,(lOffset < 0 or lOffset >= %d)\n", (int)offset, (int)fc->tx_len - 1);
    buddy_free(xi, offset);
    return refuse(Request, &out->status, BAD_OFFSET);
  }
  auto *e = static_cast<malloc_mem_elem_t *>(ExAllocateFromNPagedLookasideList(&xi->malloc_elem_lookaside));
  if (!e) {
    vmbridge_log(name, LOG_ERROR, "malloc failed\n");
    buddy_free(xi, offset);
    return refuse(Request, &out->status, ELEM_ALLOC_FAILED);
  }
  RtlZeroMemory(e, sizeof(*e));
  // The key is the offset in decimal (12288 gives "12288"); the map keeps only the key pointer, so
  // the key lives inside the element for as long as the element is in the map.
  if (!NT_SUCCESS(RtlStringCbPrintfA(e->key, sizeof(e->key), "%lu", (unsigned long)ULONG(offset)))) {
    vmbridge_log(name, LOG_ERROR, "RtlStringCbPrintfA failed\n");
    ExFreeToNPagedLookasideList(&xi->malloc_elem_lookaside, e);
    buddy_free(xi, offset);
    return refuse(Request, &out->status, KEY_FORMAT_FAILED);
  }
  e->offset = offset;
  e->size = ULONG(len);
  int r = HM_MISSING;
  // In a step of the handle: a handle being closed puts nothing into the
  // port's map, which may be another handle's soon.
  bool closed = !handle_step_under(fc, &xi->malloc_mem_map_lock, [&] {
    // A missing map or a shutdown leaves r at HM_MISSING, which takes the ELEM_ALLOC_FAILED path
    // below.
    if (xi->malloc_mem_map[p] && !ReadUCharNoFence(&xi->shutting_down))
      r = hashmap_put(xi->malloc_mem_map[p], e->key, e);
  });
  if (closed) {
    log_port_exit(name, LOCAL_APP_EXIT);
    ExFreeToNPagedLookasideList(&xi->malloc_elem_lookaside, e);
    buddy_free(xi, offset);
    return refuse(Request, &out->status, LOCAL_APP_EXIT);
  }
  if (r != HM_OK) {
    // An untracked block would never come back to the pool.
    vmbridge_log(name, LOG_ERROR, "[malloc_mem_map]failed to hashmap_put, iRet = %d!\n", r);
    ExFreeToNPagedLookasideList(&xi->malloc_elem_lookaside, e);
    buddy_free(xi, offset);
    return refuse(Request, &out->status, ELEM_ALLOC_FAILED);
  }
  // The offset goes through ULONG before widening, so it is added without sign extension.
  out->addr = ULONGLONG((ULONG_PTR)fc->tx_mappedUserMem) + ULONGLONG(ULONG(offset));
  out->status = XFER_OK;
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(malloc_output_info_t));
}

// The caller passes an address in its rx mapping; it becomes the offset of a received block, whose
// record is removed and answered with a free reply to the peer.
void ioCtlNotifyPeerPutFreeBuf(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength) {
  const char *name = "ioCtlNotifyPeerPutFreeBuf";
  vmbridge_info_t *xi = context_of(Queue);
  auto *out = static_cast<send_output_info_t *>(output_record(
      Request, sizeof(send_output_info_t), name,
      "sizeof(recv_info_t)(%d) > stOutputLen(%d), InputBufferlength = %d, OutputBufferLength = %d\n",
      InputBufferLength, OutputBufferLength));
  if (!out) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  // Without a destination VM no reply could be sent, so this comes before the input is read.
  if (refresh_dest_vmid(xi) == -1) return refuse(Request, &out->status, DEST_VM_ABSENT);
  LONG p = -1;
  PVOID in = checked_input(xi, Request, name, &out->status, sizeof(ULONGLONG), &p);
  if (!in) return;
  ULONGLONG addr = 0;
  RtlCopyMemory(&addr, in, sizeof(addr));
  PFILE_CONTEXT fc = file_of(Request);
  LONGLONG wide = LONGLONG(addr - ULONGLONG((ULONG_PTR)fc->rx_mappedUserMem));
  // An address below the mapping wraps to a huge unsigned difference that reads as negative as
  // LONGLONG and would pass the upper bound, hence the separate addr < base test.
  if (addr < ULONGLONG((ULONG_PTR)fc->rx_mappedUserMem) || wide >= LONGLONG(fc->rx_len) - 1) {
    vmbridge_log(name, LOG_ERROR, "lUserVaOffset=%d,(lUserVaOffset < 0 or lUserVaOffset >= %d)\n", (int)LONG(wide),
                 (int)fc->rx_len - 1);
    return refuse(Request, &out->status, BAD_OFFSET);
  }
  LONG offset = LONG(wide);
  CHAR key[20];
  RtlZeroMemory(key, sizeof(key));
  // key holds any LONG in decimal with its sign and terminator.
  RtlStringCbPrintfA(key, sizeof(key), "%ld", (long)offset);
  // The record leaves its map and its free reply goes out in one step of the
  // handle under udp_lock, where the clean-ups answer and forget the port's
  // records: the block is answered once, by this request or by them. A
  // handle being closed gives nothing back: the port's records may be its
  // next binding's soon.
  void *v = nullptr;
  bool datagram = false, held = false;
  bool closed = !handle_step_under(fc, &xi->udp_lock, [&] {
    // The datagram map is searched first; the connection's held map only when the offset is not
    // there.
    datagram = xi->udpFreeMemMap[p] && hashmap_remove(xi->udpFreeMemMap[p], key, &v) == HM_OK;
    // Else a block of the connection, and only one the handle's port took
    // and has not given back.
    held = !datagram && xi->rx_held_map[p] && hashmap_remove(xi->rx_held_map[p], key, &v) == HM_OK;
    // rx_held drops only when a record really left rx_held_map, so the count follows the map.
    if (held) InterlockedDecrement(&xi->rx_held[p]);
    if (datagram || held) {
      // The reply goes from port p to the src_port stored in the removed record.
      respond_at_dpc_level(xi, SHORT(p), SHORT(static_cast<udp_free_elem_t *>(v)->src_port), ULONG(offset),
                           GPURXF_free_reply);
    }
  });
  if (closed) return refuse(Request, &out->status, LOCAL_APP_EXIT);
  // An offset in neither map was never received or was already given back: a second give-back of
  // the same address lands here.
  if (!datagram && !held) return refuse(Request, &out->status, BAD_OFFSET);
  // The removed record is reachable from neither map now, so it is freed after the lock is gone.
  ExFreePoolWithTag(v, VMBRIDGE_TAG);
  out->status = XFER_OK;
  WdfRequestComplete(Request, STATUS_SUCCESS);
}

void ioCtlGetMaxSize(WDFQUEUE, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlGetMaxSize";
  PVOID in = nullptr;
  NTSTATUS s = WdfRequestRetrieveInputBuffer(Request, sizeof(LONG), &in, nullptr);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveInputBuffer status[0x%x]\n", (unsigned)s);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  WDFMEMORY memory = nullptr;
  s = WdfRequestRetrieveOutputMemory(Request, &memory);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveOutputMemory(status[0x%x])\n", (unsigned)s);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  LONG type = 0;
  RtlCopyMemory(&type, in, sizeof(type));
  // Only types 0 and 1 are accepted; both get the same VMBRIDGE_MAX_BLOCK_SIZE.
  if (type != 0 && type != 1) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  ULONG size = VMBRIDGE_MAX_BLOCK_SIZE;
  // The copy fails on an output shorter than a ULONG, so no separate length check is needed.
  s = WdfMemoryCopyFromBuffer(memory, 0, &size, sizeof(size));
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfMemoryCopyFromBuffer(status[0x%x])\n", (unsigned)s);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(ULONG));
}

void ioCtlGetMemUtilInfo(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlGetMemUtilInfo";
  vmbridge_info_t *xi = context_of(Queue);
  auto *out = static_cast<mem_util_info_t *>(output_record(Request, sizeof(mem_util_info_t), name, nullptr, 0, 0));
  if (!out) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  ULONG version = out->version;
  // The caller names the record's layout version; any other version is refused before anything is
  // written.
  if (version != VMBRIDGE_MEM_UTIL_VERSION) {
    vmbridge_log(name, LOG_ERROR, "user version %d, driver version %d\n", (int)version, VMBRIDGE_MEM_UTIL_VERSION);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  vmbridge_log(name, LOG_INFO, "============== Mem Pool Usage Stat ===============\n");
  ULONGLONG size = xi->vmbridge_device_info.own_pool_len, free_bytes = 0;
  bool have = false;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
  if (xi->mempool) {
    have = true;
    free_bytes = buddy_free_bytes(xi->mempool->buddy);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  // A pool that is absent fails the request instead of reporting zero usage.
  if (!have) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  out->pool_size = size;
  // Used bytes are size minus free, held at 0: with 1 MiB and 256 KiB free, 768 KiB is used; free
  // above size reports 0.
  out->pool_used = size > free_bytes ? size - free_bytes : 0;
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(mem_util_info_t));
}

void ioCtlGetLocalDomName(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlGetLocalDomName";
  vmbridge_info_t *xi = context_of(Queue);
  PVOID out = nullptr;
  size_t len = 0;
  // Any output of at least one byte is accepted; len is its real size and bounds the copy below.
  NTSTATUS s = WdfRequestRetrieveOutputBuffer(Request, 1, &out, &len);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveOutputBuffer status[0x%x]\n", (unsigned)s);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  auto *text = static_cast<CHAR *>(out);
  // Starting from an empty string makes every path that writes nothing end in the failure below.
  text[0] = 0;
  if (ReadNoFence(&xi->suspending)) {
    vmbridge_log("GetLocalDomUuid", LOG_ERROR, "VM is doing suspend now!\n");
  } else if (shm_spe_info_t *info = xi->vmbridge_device_info.shm_spe_info) {
    // The shared slot, read once and bounded: the peer writes it too.
    CHAR uuid[sizeof(info->local_domid_uuid)];
    for (size_t i = 0; i < sizeof(uuid); ++i) uuid[i] = info->local_domid_uuid[i];
    // The last byte is forced to 0, so a slot filled to its end still gives a bounded string.
    uuid[sizeof(uuid) - 1] = 0;
    // The copy is cut to len bytes with a terminator, so a small buffer gets a shortened name.
    RtlStringCbPrintfA(text, len, "%s", uuid);
  }
  size_t n = strnlen(text, len);
  if (n == 0) {
    vmbridge_log(name, LOG_ERROR, "the LocalDomUuid is NULL\n");
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  // The reported length counts the terminator: "abc" gives 4.
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, n + 1);
}
