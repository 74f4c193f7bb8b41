// Device memory (MmMapIoSpace over the ranges a device model provides),
// memory descriptors, page locking, and mappings into client processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

struct IoMapping {
  uint64_t len;
  std::string file;
  uint64_t file_offset;
  uint64_t phys;
};

struct UserMapping {
  DWORD pid;
  uint64_t len;
};

struct MemoryState {
  std::mutex mu;
  std::vector<MemoryRange> ranges;
  std::map<uintptr_t, IoMapping> io;      // kernel address -> mapping
  std::map<uint64_t, UserMapping> user;   // client address -> mapping
};
MemoryState &mem() {
  static auto *m = new MemoryState;
  return *m;
}

const uint64_t kPage = 4096;

}  // namespace

void add_memory_range(const MemoryRange &r) {
  std::lock_guard<std::mutex> g(mem().mu);
  mem().ranges.push_back(r);
}

void clear_memory_ranges() {
  std::lock_guard<std::mutex> g(mem().mu);
  mem().ranges.clear();
}

bool backing_of(const void *va, uint64_t len, std::string *file, uint64_t *offset) {
  std::lock_guard<std::mutex> g(mem().mu);
  uintptr_t a = uintptr_t(va);
  auto it = mem().io.upper_bound(a);
  if (it == mem().io.begin()) return false;
  --it;
  if (a + len > it->first + it->second.len) return false;
  *file = it->second.file;
  *offset = it->second.file_offset + (a - it->first);
  return true;
}

size_t check_mapping_leaks(const std::string &when) {
  std::lock_guard<std::mutex> g(mem().mu);
  for (auto &kv : mem().io) {
    append_record("pool_leak", {{"tag", "MmMapIoSpace"}, {"size", kv.second.len}, {"phys", kv.second.phys}, {"when", when}});
  }
  for (auto &kv : mem().user) {
    append_record("pool_leak", {{"tag", "user mapping"}, {"size", kv.second.len}, {"pid", kv.second.pid}, {"when", when}});
  }
  return mem().io.size() + mem().user.size();
}

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS pa, SIZE_T n, MEMORY_CACHING_TYPE) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x10A, 0);
  uint64_t phys = uint64_t(pa.QuadPart);
  MemoryRange r;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(mem().mu);
    for (auto &c : mem().ranges) {
      if (phys >= c.phys && n <= c.len && phys - c.phys <= c.len - n) {
        r = c;
        found = true;
        break;
      }
    }
  }
  // Device memory ends where its BAR ends: anything else is refused and shows in the records.
  if (!found || n == 0 || (phys % kPage) != 0) {
    sim::append_record("mmio_refused", {{"phys", phys}, {"len", n}});
    return nullptr;
  }
  if (sim::fault("mm.map_io_space")) return nullptr;
  uint64_t off = r.file_offset + (phys - r.phys);
  int fd = open(r.file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Reserve room for the shift, then place the view behind it, so that the
  // peer VM's view of the same memory lies at another address.
  size_t shift = size_t(r.view_shift);
  void *base = mmap(nullptr, n + shift, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void *p = MAP_FAILED;
  if (base != MAP_FAILED) {
    p = mmap(static_cast<char *>(base) + shift, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, off_t(off));
    if (shift) munmap(base, shift);
    if (p == MAP_FAILED) munmap(static_cast<char *>(base) + shift, n);
  }
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  {
    std::lock_guard<std::mutex> g(mem().mu);
    mem().io[uintptr_t(p)] = IoMapping{n, r.file, off, phys};
  }
  sim::append_record("mmio_map", {{"phys", phys}, {"len", n}});
  return p;
}

void MmUnmapIoSpace(PVOID va, SIZE_T n) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x10B, 0);
  uint64_t phys = 0;
  {
    std::lock_guard<std::mutex> g(mem().mu);
    auto it = mem().io.find(uintptr_t(va));
    if (it == mem().io.end() || it->second.len != n) KeBugCheckEx(0x1A, 0x3F, (ULONG_PTR)va, n, 0);
    phys = it->second.phys;
    mem().io.erase(it);
  }
  munmap(va, n);
  sim::append_record("mmio_unmap", {{"phys", phys}, {"len", n}});
}

PMDL IoAllocateMdl(PVOID va, ULONG len, BOOLEAN, BOOLEAN, PIRP) {
  if (sim::fault("mm.allocate_mdl")) return nullptr;
  auto *mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), 'lMdl'));
  if (!mdl) return nullptr;
  memset(mdl, 0, sizeof(*mdl));
  uintptr_t a = uintptr_t(va);
  mdl->StartVa = reinterpret_cast<PVOID>(a & ~uintptr_t(kPage - 1));
  mdl->ByteOffset = ULONG(a & (kPage - 1));
  mdl->ByteCount = len;
  mdl->Size = SHORT(sizeof(MDL));
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) KeBugCheckEx(0x76, (ULONG_PTR)mdl, 0, 0, 0);
  ExFreePoolWithTag(mdl, 'lMdl');
}

// The pages of non-paged pool and of device memory are resident for good:
// the descriptor says so, and they are neither probed nor locked.
void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  std::string file;
  uint64_t off = 0;
  bool io = backing_of(MmGetMdlVirtualAddress(mdl), mdl->ByteCount, &file, &off);
  mdl->MdlFlags |= SHORT(MDL_SOURCE_IS_NONPAGED_POOL | (io ? MDL_IO_SPACE : 0));
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x9A, 0);
  // Only a descriptor of pageable memory, not yet locked, may be probed and locked.
  if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_IO_SPACE)) {
    KeBugCheckEx(0xC4 /* DRIVER_VERIFIER_DETECTED_VIOLATION */, 0x2001, (ULONG_PTR)mdl, ULONG_PTR(USHORT(mdl->MdlFlags)), 0);
  }
  if (sim::fault("mm.probe_and_lock")) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) KeBugCheckEx(0x76, (ULONG_PTR)mdl, 1, 0, 0);
  mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG bugcheck,
                                   ULONG) {
  PVOID va = MmGetMdlVirtualAddress(mdl);
  if (mode == KernelMode) return va;
  if (KeGetCurrentIrql() > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x9B, 0);
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) KeBugCheckEx(0x76, (ULONG_PTR)mdl, 2, 0, 0);
  ClientContext *client = current_client();
  std::string file;
  uint64_t off = 0;
  uint64_t addr = 0;
  if (client && !sim::fault("mm.map_user") && backing_of(va, mdl->ByteCount, &file, &off)) {
    addr = client->map_into_client(file, off, mdl->ByteCount);
  }
  if (!addr) {
    // A user-mode mapping that fails raises, unless the caller asked for a bug check.
    if (bugcheck) KeBugCheckEx(0x1A, 0x9C, (ULONG_PTR)mdl, 0, 0);
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  }
  {
    std::lock_guard<std::mutex> g(mem().mu);
    mem().user[addr] = UserMapping{client->pid(), mdl->ByteCount};
  }
  sim::append_record("user_map", {{"pid", client->pid()}, {"addr", addr}, {"len", mdl->ByteCount}});
  return reinterpret_cast<PVOID>(addr);
}

void MmUnmapLockedPages(PVOID base, PMDL mdl) {
  uint64_t addr = uint64_t(uintptr_t(base));
  if (addr == uint64_t(uintptr_t(MmGetMdlVirtualAddress(mdl)))) return;  // a kernel-mode mapping
  if (KeGetCurrentIrql() > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x9E, 0);
  UserMapping um{};
  ClientContext *client = current_client();
  {
    std::lock_guard<std::mutex> g(mem().mu);
    auto it = mem().user.find(addr);
    if (it == mem().user.end()) KeBugCheckEx(0x1A, 0x9D, (ULONG_PTR)base, 0, 0);
    um = it->second;
    // A user address means something only in its own process: anywhere else
    // the unmap would tear down whatever that process has at that address.
    if (!client || client->pid() != um.pid) {
      KeBugCheckEx(0x1A, 0x9F, (ULONG_PTR)base, um.pid, client ? client->pid() : 0);
    }
    mem().user.erase(it);
  }
  client->unmap_from_client(addr, um.len);
  sim::append_record("user_unmap", {{"pid", um.pid}, {"addr", addr}, {"len", um.len}, {"in_context", true}});
}

}  // extern "C"
