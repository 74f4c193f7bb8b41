// The register block and the BAR mappings: prepare hardware, the BAR 3
// sub-allocator, re-mapping after a VM restore and the unmapping at the end.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

// Log name for the hardware-preparation path and the resource handlers it calls.
const char *kPrepare = "evtDevicePrepareHardware";

// Maps a physical range uncached, as device memory needs; returns null when the kernel cannot map
// it, and every caller checks for that.
PVOID map_phys(LONGLONG phys, ULONG len) {
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = phys;
  return MmMapIoSpace(pa, len, MmNonCached);
}

// Unmaps only when a mapping is held and always clears the pointer, so unmap_bars can run again
// after a partial start without unmapping twice. The casts strip volatile and the pointee type to
// reach the void pointer MmUnmapIoSpace takes.
template <class T>
void unmap(T *&va, ULONG len) {
  if (va) MmUnmapIoSpace(const_cast<void *>(reinterpret_cast<volatile void *>(va)), len);
  va = nullptr;
}

// Keeps the low half of a physical address for the 32-bit map and unmap registers: 0x123456000
// gives 0x23456000.
ULONG low32(LONGLONG v) { return ULONG(ULONGLONG(v) & 0xFFFFFFFFu); }

// Maps the next `size` bytes of BAR 3 into *va. Nothing is mapped beyond the
// BAR: a piece that would reach past it fails with `too_long`.
template <class T>
BOOLEAN map_next_in_bar3(vmbridge_info_t *xi, ULONG size, T **va, const char *log_name, const char *too_long,
                       const char *map_failed) {
  // The sum is widened to 64 bits so it cannot wrap. With bar3_len 0x10000, ioring_mmio_alloc
  // 0xF000 and size 0x1000, the piece ends exactly at the BAR's end and is still mapped.
  if (ULONGLONG(xi->vmbridge_device_info.bar3_len) < ULONGLONG(xi->ioring_mmio_alloc) + size) {
    vmbridge_log(log_name, LOG_ERROR, "%s", too_long);
    return FALSE;
  }
  *va = static_cast<T *>(map_phys(Vmbridge_AllocIORingMMIO(xi, size), size));
  if (!*va && map_failed) vmbridge_log(log_name, LOG_ERROR, "%s", map_failed);
  return *va != nullptr;
}

// Maps the ring area and the identity page from BAR 3 and attaches the rings.
NTSTATUS map_bar3_pieces(vmbridge_info_t *xi, const char *log_name) {
  vmbridge_device_info_t &d = xi->vmbridge_device_info;
  d.ioring_ioaddr_size = IORING_AREA_SIZE;
  // The order fixes the layout: the ring area takes the next space in BAR 3 and the identity page
  // follows it.
  if (!map_next_in_bar3(xi, IORING_AREA_SIZE, &d.ioring, log_name, "ioring_mmio_alloc large than bar3 size!\n",
                      "failed to MmMapIoSpace, ioring!\n") ||
      !map_next_in_bar3(xi, SHM_PAGE_SIZE, &d.shm_spe_info, log_name, "shm spes info large than bar3 size!\n",
                      "failed to MmMapIoSpace, shm spes inf!\n")) {
    return STATUS_UNSUCCESSFUL;
  }
  // One MDL per half of the ring area; IoAllocateMdl only describes the range and does not lock
  // it. On failure, an MDL already made stays in ring_mdl for unmap_bars to free.
  for (int i = 0; i < 2; ++i) {
    xi->ring_mdl[i] = IoAllocateMdl(d.ioring + i * IORING_HALF_SIZE, IORING_HALF_SIZE, FALSE, FALSE, nullptr);
    if (!xi->ring_mdl[i]) {
      vmbridge_log(log_name, LOG_ERROR, "IoAllocateMdl FAILED\n");
      return STATUS_UNSUCCESSFUL;
    }
  }
  ring_attach_by_role(xi);
  return STATUS_SUCCESS;
}

// Records a pool BAR in the given fields and maps it; null (logged) when the mapping fails.
PUCHAR map_pool(LONGLONG phys, ULONG len, LONGLONG *pool_phys, ULONG *pool_len, const char *log_name,
                const char *map_failed) {
  *pool_phys = phys;
  *pool_len = len;
  // The address and length are recorded before the map is tried, so reiommap can map the pool
  // again from them.
  auto *va = static_cast<PUCHAR>(map_phys(phys, len));
  if (!va) vmbridge_log(log_name, LOG_ERROR, "%s", map_failed);
  return va;
}

// Maps the own pool, builds its descriptor and zeroes it.
NTSTATUS map_own_pool(vmbridge_info_t *xi, LONGLONG phys, ULONG len, const char *log_name, const char *map_failed,
                      const char *mdl_failed, const char *done_fmt) {
  vmbridge_device_info_t &d = xi->vmbridge_device_info;
  d.own_pool_va = map_pool(phys, len, &d.own_pool_phys, &d.own_pool_len, log_name, map_failed);
  if (!d.own_pool_va) return STATUS_UNSUCCESSFUL;
  // The MDL is built over the mapped pool, and its virtual address, read back below, is the base
  // the allocator counts blocks from.
  d.buddy_pmdl = Vmbridge_AllocateMdl(d.own_pool_va, len);
  if (!d.buddy_pmdl) {
    if (mdl_failed) vmbridge_log(log_name, LOG_ERROR, "%s", mdl_failed);
    return STATUS_UNSUCCESSFUL;
  }
  d.buddy_base_addr = static_cast<PUCHAR>(MmGetMdlVirtualAddress(d.buddy_pmdl));
  // Zeroed before any allocator is built over it, so nothing from a previous start survives in the
  // pool.
  RtlZeroMemory(d.own_pool_va, len);
  vmbridge_log(log_name, LOG_INFO, done_fmt, d.buddy_base_addr);
  return STATUS_SUCCESS;
}

NTSTATUS map_peer_pool(vmbridge_info_t *xi, LONGLONG phys, ULONG len, const char *log_name, const char *map_failed) {
  vmbridge_device_info_t &d = xi->vmbridge_device_info;
  d.peer_pool_va = map_pool(phys, len, &d.peer_pool_phys, &d.peer_pool_len, log_name, map_failed);
  return d.peer_pool_va ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// BAR 4 is the appvm's own pool and the GSD VM's peer pool; BAR 5 the reverse.
NTSTATUS map_bar4(vmbridge_info_t *xi, LONGLONG phys, ULONG len, const char *log_name) {
  // The address goes to the device and bar4_mapped is set before the mapping is tried, so
  // unmap_bars reports the BAR back even when mapping fails. g_is_gsd must already be set by
  // take_register_block, because it decides which pool this BAR is.
  xi->vmbridge_device_info.bar4_phys = phys;
  write_register(xi, REG_BAR4_MAP_ADDR, low32(phys));
  xi->bar4_mapped = 1;
  if (g_is_gsd) return map_peer_pool(xi, phys, len, log_name, "[bar4]failed to MmMapIoSpace!\n");
  return map_own_pool(xi, phys, len, log_name, "[bar4]failed to MmMapIoSpace!\n", nullptr,
                      "APP VM xi->vmbridge_device_info.buddy_base_addr:%p\n");
}

NTSTATUS map_bar5(vmbridge_info_t *xi, LONGLONG phys, ULONG len, const char *log_name) {
  // Same as map_bar4 with the roles swapped: the GSD VM owns this pool and builds its allocator
  // here, while the appvm maps it as its peer.
  xi->vmbridge_device_info.bar5_phys = phys;
  write_register(xi, REG_BAR5_MAP_ADDR, low32(phys));
  xi->bar5_mapped = 1;
  if (!g_is_gsd) return map_peer_pool(xi, phys, len, log_name, "[bar5]failed to MmMapIoSpace!\n");
  return map_own_pool(xi, phys, len, log_name, "[bar5]failed to MmMapIoSpace!\n", "GSD [bar4]failed to buddy_pmdl!\n",
                      "GSD xi->vmbridge_device_info.buddy_base_addr:%p\n");
}

// The I/O-port resource: register block, interrupts masked, role and domain ids.
NTSTATUS take_register_block(vmbridge_info_t *xi, PCM_PARTIAL_RESOURCE_DESCRIPTOR t) {
  vmbridge_log(kPrepare, LOG_INFO, "bar2(PIO)Address:(%x:%x) Length:(%d)\n", (unsigned)t->u.Port.Start.LowPart,
               (unsigned)t->u.Port.Start.HighPart, (int)t->u.Port.Length);
  // io_base is set before the length check; once it is non-zero, unmap_bars also writes the unmap
  // register of each BAR marked mapped.
  xi->vmbridge_device_info.io_base = t->u.Port.Start.LowPart;
  xi->vmbridge_device_info.io_len = t->u.Port.Length;
  // The length is checked before any register is read, so no read reaches past a short block.
  if (t->u.Port.Length < REG_BLOCK_MIN_LEN) {
    vmbridge_log(kPrepare, LOG_ERROR, "register block of %d bytes is shorter than %d!\n", (int)t->u.Port.Length,
                 REG_BLOCK_MIN_LEN);
    return STATUS_UNSUCCESSFUL;
  }
  // The old mask is only logged; all mask bits are then set.
  ULONG mask = read_register(xi, REG_INTR_MASK);
  vmbridge_log(kPrepare, LOG_INFO, "ulIntrMask=%lu\n", (unsigned long)mask);
  write_register(xi, REG_INTR_MASK, 0xFFFFFFFF);
  // Only the two known role values are accepted. Any other value fails the start before a memory
  // BAR is taken, since map_bar4 and map_bar5 depend on the role.
  ULONG role = read_register(xi, REG_VMBRIDGE_ROLE);
  if (role == ROLE_GSD) {
    g_is_gsd = 1;
  } else if (role == ROLE_APPVM) {
    g_is_gsd = 0;
  } else {
    vmbridge_log(kPrepare, LOG_ERROR, "Read PIO VMBRIDGE_ROLE error!\n");
    return STATUS_UNSUCCESSFUL;
  }
  vmbridge_log(kPrepare, LOG_INFO, "[VMBRIDGE_ROLE]GSD value:%d\n", (int)g_is_gsd);
  xi->local_domid = read_register(xi, REG_LOCAL_DOM_ID);
  vmbridge_log(kPrepare, LOG_INFO, "[LOCAL_DOM_ID]local domid:%d\n", (int)xi->local_domid);
  xi->remote_domid = read_register(xi, REG_REMOTE_DOM_ID);
  vmbridge_log(kPrepare, LOG_INFO, "[REMOTE_DOM_ID]remote domid:%d\n", (int)xi->remote_domid);
  return STATUS_SUCCESS;
}

void log_memory(const char *fmt, PCM_PARTIAL_RESOURCE_DESCRIPTOR raw, PCM_PARTIAL_RESOURCE_DESCRIPTOR t) {
  vmbridge_log(kPrepare, LOG_INFO, fmt, (unsigned)raw->u.Memory.Start.LowPart, (unsigned)raw->u.Memory.Start.HighPart,
               (unsigned)t->u.Memory.Start.LowPart, (unsigned)t->u.Memory.Start.HighPart, (int)t->u.Memory.Length);
}

// The memory resources in order: BAR 0, 3, 4, 5; later ones are ignored.
NTSTATUS take_memory(vmbridge_info_t *xi, int n, PCM_PARTIAL_RESOURCE_DESCRIPTOR raw,
                     PCM_PARTIAL_RESOURCE_DESCRIPTOR t) {
  vmbridge_device_info_t &d = xi->vmbridge_device_info;
  // The translated address and length are what get mapped. n counts the memory descriptors seen
  // before this one, not the position in the list: a list of port, memory, interrupt, memory gives
  // n 0 and 1.
  LONGLONG phys = t->u.Memory.Start.QuadPart;
  ULONG len = t->u.Memory.Length;
  switch (n) {
    case 0:
      log_memory("bar0(linear interrupt):raw memory mapped CSR:(%x:%x),translated memory mapped CSR:(%x:%x),length(%d)\n",
                 raw, t);
      d.bar0_phys = phys;
      d.bar0_len = len;
      d.bar0_csr = map_phys(phys, len);
      if (!d.bar0_csr) {
        vmbridge_log(kPrepare, LOG_ERROR, "[bar0]failed to MmMapIoSpace!\n");
        return STATUS_UNSUCCESSFUL;
      }
      return STATUS_SUCCESS;
    case 1:
      d.bar3_phys = phys;
      d.bar3_len = len;
      log_memory("bar3(ioring):raw memory mapped CSR:(%x:%x),translated memory mapped CSR:(%x:%x),length(%d)\n", raw,
                 t);
      // BAR 3's map register gets the low half of the raw start, while the mapping uses the
      // translated one.
      write_register(xi, REG_BAR3_MAP_ADDR, low32(raw->u.Memory.Start.QuadPart));
      xi->bar3_mapped = 1;
      // BAR 3's pieces are mapped as soon as it is recorded, taking space from the cursor reset at
      // the start.
      return map_bar3_pieces(xi, kPrepare);
    case 2:
      log_memory("bar4(tx):raw memory mapped CSR:(%x:%x),translated memory mapped CSR:(%x:%x),length(%d)\n", raw, t);
      return map_bar4(xi, phys, len, kPrepare);
    case 3:
      log_memory("bar5(rx):raw memory mapped CSR:(%x:%x),translated memory mapped CSR:(%x:%x),length(%d)\n", raw, t);
      return map_bar5(xi, phys, len, kPrepare);
    default:
      return STATUS_SUCCESS;
  }
}

// Reads the uuid text from the registers into xi->local_domid_uuid and the identity page.
void read_domain_uuid(vmbridge_info_t *xi) {
  // The length register gives the uuid's length, clamped to DOM_UUID_MAX; each read of the data
  // register then yields the next character in its low byte.
  ULONG n = read_register(xi, REG_DOM_UUID_LEN);
  if (n > DOM_UUID_MAX) n = DOM_UUID_MAX;
  for (ULONG i = 0; i < n; ++i) xi->local_domid_uuid[i] = CHAR(read_register(xi, REG_DOM_UUID_DATA) & 0xFF);
  // The text is ended at index n, and the copy into the identity page takes n + 1 bytes so the
  // terminator goes with it. When the identity page is not mapped, only xi gets the text.
  xi->local_domid_uuid[n] = 0;
  if (shm_spe_info_t *info = xi->vmbridge_device_info.shm_spe_info) {
    RtlCopyMemory(const_cast<CHAR *>(info->local_domid_uuid), xi->local_domid_uuid, n + 1);
  }
}

}  // namespace

LONGLONG Vmbridge_AllocIORingMMIO(vmbridge_info_t *xi, ULONG size) {
  // Rounds size up to whole SHM_PAGE_SIZE units by mask, which works for a power-of-two page size:
  // with a page of 0x1000, a size of 0x1001 takes 0x2000.
  ULONG rounded = (size + SHM_PAGE_SIZE - 1) & ~ULONG(SHM_PAGE_SIZE - 1);
  ULONG before = xi->ioring_mmio_alloc;
  xi->ioring_mmio_alloc = before + rounded;
  // Passing the limit is only logged: the offset is still handed out and the cursor stays
  // advanced.
  if (xi->ioring_mmio_alloc > IORING_MMIO_LIMIT) {
    vmbridge_log("Vmbridge_AllocIORingMMIO", LOG_ERROR,
                 "xi->ioring_mmio_alloc(%lu) > xi->vmbridge_device_info.ioring_ioaddr_size(%lu)\n",
                 (unsigned long)xi->ioring_mmio_alloc, (unsigned long)xi->vmbridge_device_info.ioring_ioaddr_size);
  }
  // A bump allocator that returns BAR 3's start plus the cursor as it stood before this call, and
  // gives nothing back until evtDevicePrepareHardware zeroes the cursor. Example: cursor 0x2000
  // and size 0x1000 return bar3_phys + 0x2000 and leave the cursor at 0x3000.
  return xi->vmbridge_device_info.bar3_phys + before;
}

PMDL Vmbridge_AllocateMdl(PVOID address, ULONG length) {
  PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
  if (!mdl) {
    vmbridge_log("Vmbridge_AllocateMdl", LOG_ERROR, "IoAllocateMdl failed\n");
    return nullptr;
  }
  // Fills the MDL's page list for memory that is already resident, without probing and locking it.
  MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

BOOLEAN map_handshake_page(vmbridge_info_t *xi, const char *log_name) {
  // The handshake page is the next page in BAR 3; a failed mapping is not logged, because
  // map_failed is null.
  return map_next_in_bar3(xi, SHM_PAGE_SIZE, &xi->domu_evtchn_info, log_name, "evtchn info large than bar3 size!\n",
                        nullptr);
}

void write_domid_to_identity_page(vmbridge_info_t *xi, const char *log_name) {
  shm_spe_info_t *info = xi->vmbridge_device_info.shm_spe_info;
  // Without a mapped identity page there is nowhere to write, and nothing is logged. The role
  // picks which of the two domid fields this side fills.
  if (!info) return;
  if (g_is_gsd) {
    info->gsvm_domid = xi->local_domid;
    vmbridge_log(log_name, LOG_INFO, "[SET DOMID]shm_spe_info->gsvm_domid = %d;\n", (int)xi->local_domid);
  } else {
    info->gdvm_domid = xi->local_domid;
    vmbridge_log(log_name, LOG_INFO, "[SET DOMID]shm_spe_info->gdvm_domid = %d;\n", (int)xi->local_domid);
  }
}

void unmap_bars(vmbridge_info_t *xi) {
  vmbridge_device_info_t &d = xi->vmbridge_device_info;
  unmap(d.bar0_csr, d.bar0_len);
  // The rings are detached before the ring area is unmapped, so nothing attached still points into
  // it.
  ring_detach(xi);
  unmap(d.ioring, IORING_AREA_SIZE);
  unmap(d.shm_spe_info, SHM_PAGE_SIZE);
  unmap(xi->domu_evtchn_info, SHM_PAGE_SIZE);
  // The pool's MDL is freed before the pool mapping it describes is unmapped.
  if (d.buddy_pmdl) {
    IoFreeMdl(d.buddy_pmdl);
    d.buddy_pmdl = nullptr;
  }
  d.buddy_base_addr = nullptr;
  unmap(d.own_pool_va, d.own_pool_len);
  unmap(d.peer_pool_va, d.peer_pool_len);
  // A null entry left by a partial start is skipped.
  for (auto &mdl : xi->ring_mdl) {
    if (mdl) IoFreeMdl(mdl);
    mdl = nullptr;
  }
  // io_base stays zero until take_register_block records it, so a start that never reached the
  // register block writes no unmap registers.
  if (!d.io_base) return;
  // Each unmap register reports its own BAR, once.
  if (xi->bar3_mapped) {
    write_register(xi, REG_BAR3_UNMAP_ADDR, low32(d.bar3_phys));
    xi->bar3_mapped = 0;
  }
  if (xi->bar4_mapped) {
    write_register(xi, REG_BAR4_UNMAP_ADDR, low32(d.bar4_phys));
    xi->bar4_mapped = 0;
  }
  if (xi->bar5_mapped) {
    write_register(xi, REG_BAR5_UNMAP_ADDR, low32(d.bar5_phys));
    xi->bar5_mapped = 0;
  }
}

NTSTATUS evtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
  vmbridge_info_t *xi = GetDeviceContext(device);
  vmbridge_log(kPrepare, LOG_INFO, "interrupt notify is PIO!\n");
  vmbridge_log(kPrepare, LOG_ERROR, "xi->ioring_mmio_alloc = %d\n", (int)xi->ioring_mmio_alloc);
  // The BAR 3 cursor and the mapped flags start from zero on each start; stale values would shift
  // every BAR 3 offset and report unmaps for BARs this start never mapped. io_base is cleared for
  // the same reason.
  xi->ioring_mmio_alloc = 0;
  xi->bar3_mapped = xi->bar4_mapped = xi->bar5_mapped = 0;
  xi->vmbridge_device_info.io_base = 0;
  // Once per start of the device: a restore attaches the rings again under
  // these same locks, which a client's push may be holding.
  KeInitializeSpinLock(&xi->tx_ring_lock);
  KeInitializeSpinLock(&xi->rsp_lock);
  ULONG count = WdfCmResourceListGetCount(raw);
  NTSTATUS s = STATUS_SUCCESS;
  // The register block first: the role decides which pool BARs 4 and 5 are.
  bool have_port = false;
  // First pass: only the first port descriptor is taken, and the loop stops there. The raw and
  // translated lists are read at the same index, as they correspond entry by entry.
  for (ULONG i = 0; i < count && NT_SUCCESS(s) && !have_port; ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR r = WdfCmResourceListGetDescriptor(raw, i);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR t = WdfCmResourceListGetDescriptor(translated, i);
    if (r && t && r->Type == CmResourceTypePort) {
      have_port = true;
      s = take_register_block(xi, t);
    }
  }
  if (NT_SUCCESS(s) && !have_port) {
    vmbridge_log(kPrepare, LOG_ERROR, "no register block in the resources!\n");
    s = STATUS_UNSUCCESSFUL;
  }
  int memory = 0;
  // Second pass: memory descriptors are numbered in list order, so BAR 0 must come first, then BAR
  // 3, 4 and 5. A failure stops the loop and leaves the rest untaken.
  for (ULONG i = 0; i < count && NT_SUCCESS(s); ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR r = WdfCmResourceListGetDescriptor(raw, i);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR t = WdfCmResourceListGetDescriptor(translated, i);
    if (r && t && r->Type == CmResourceTypeMemory) s = take_memory(xi, memory++, r, t);
  }
  // Fewer than four memory descriptors leaves a BAR unmapped, so the start fails even when each
  // one taken succeeded.
  if (NT_SUCCESS(s) && memory < 4) {
    vmbridge_log(kPrepare, LOG_ERROR, "only %d of the 4 memory resources are present!\n", memory);
    s = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(s)) {
    // A device that does not start keeps nothing mapped.
    unmap_bars(xi);
    return STATUS_UNSUCCESSFUL;
  }
  // The DPC and pool_lock are set up only once the BARs are in place; pool_lock must exist before
  // replace_mempool takes it.
  KeInitializeDpc(&xi->rxtx_dpc, Vmbridge_RxTxDpc, xi);
  KeSetImportanceDpc(&xi->rxtx_dpc, HighImportance);
  KeInitializeSpinLock(&xi->pool_lock);
  NTSTATUS result = STATUS_SUCCESS;
  // tx_mem_pool_init builds the allocator over buddy_base_addr, which map_own_pool has just set. A
  // null result is still stored, and that drops any earlier pool.
  replace_mempool(xi, tx_mem_pool_init(xi));
  if (!xi->mempool) {
    vmbridge_log("Vmbridge_Initialize", LOG_ERROR, "failed to tx_mem_pool_init\n");
    result = STATUS_UNSUCCESSFUL;
  }
  // The uuid is read and logged even when the pool failed; only after that is everything unmapped
  // again.
  read_domain_uuid(xi);
  vmbridge_log(kPrepare, LOG_INFO, "local_domid_uuid is %s\n", xi->local_domid_uuid);
  if (!NT_SUCCESS(result)) unmap_bars(xi);
  return result;
}

void release_device_resources(WDFDEVICE device) {
  vmbridge_info_t *xi = GetDeviceContext(device);
  // Nothing uses the identity and handshake pages after the last D0 exit;
  // the next start maps them again.
  unmap_bars(xi);
}

// Maps every BAR again, in the start's order, from the addresses and lengths the last start
// recorded, then rebuilds the pool and refreshes the identity page. Any failure returns at once
// and leaves what is already mapped for unmap_bars.
NTSTATUS reiommap(vmbridge_info_t *xi) {
  const char *name = "reiommap";
  vmbridge_device_info_t &d = xi->vmbridge_device_info;
  d.bar0_csr = map_phys(d.bar0_phys, d.bar0_len);
  if (!d.bar0_csr) {
    vmbridge_log(name, LOG_ERROR, "[bar0]failed to MmMapIoSpace!\n");
    return STATUS_UNSUCCESSFUL;
  }
  // As in the start, the BAR 3 map register is written and flagged before its pieces are mapped.
  write_register(xi, REG_BAR3_MAP_ADDR, low32(d.bar3_phys));
  xi->bar3_mapped = 1;
  if (!NT_SUCCESS(map_bar3_pieces(xi, name))) return STATUS_UNSUCCESSFUL;
  LONGLONG bar4 = d.bar4_phys, bar5 = d.bar5_phys;
  // The recorded lengths are split by role, the way map_bar4 and map_bar5 file them: on the GSD
  // VM, BAR 4 has the peer pool's length and BAR 5 the own pool's, and the reverse on the appvm.
  ULONG len4 = g_is_gsd ? d.peer_pool_len : d.own_pool_len;
  ULONG len5 = g_is_gsd ? d.own_pool_len : d.peer_pool_len;
  if (!NT_SUCCESS(map_bar4(xi, bar4, len4, name))) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(map_bar5(xi, bar5, len5, name))) return STATUS_UNSUCCESSFUL;
  // A resume that failed after this step left its pool behind: it goes now.
  replace_mempool(xi, tx_mem_pool_init(xi));
  if (!xi->mempool) {
    vmbridge_log(name, LOG_ERROR, "failed to tx_mem_pool_init\n");
    return STATUS_UNSUCCESSFUL;
  }
  read_domain_uuid(xi);
  vmbridge_log(name, LOG_INFO, "local_domid_name is %s\n", xi->local_domid_uuid);
  // The local domid is read again and written into the newly mapped identity page; a start only
  // records it in xi.
  xi->local_domid = read_register(xi, REG_LOCAL_DOM_ID);
  write_domid_to_identity_page(xi, name);
  // The handshake page is mapped last, from the BAR 3 cursor as it now stands.
  if (!map_handshake_page(xi, name)) return STATUS_UNSUCCESSFUL;
  vmbridge_log(name, LOG_INFO, "[reiommap]xi->domu_evtchn_info=%p!\n", xi->domu_evtchn_info);
  return STATUS_SUCCESS;
}
