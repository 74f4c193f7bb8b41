// Pool allocations with tags, checked on free and counted for the leak check
// made when a device goes, and lookaside lists over them.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

// Tracks every pool allocation in one process-wide map from address to size and tag, guarded by a
// single mutex. Allocation checks the IRQL, may fail on an injected fault, mallocs, fills and
// records the block. Freeing bug-checks on a null, unknown or wrongly tagged address, then erases
// the record before the memory is released. check_pool_leaks turns each block still recorded into
// a "pool_leak" record. Lookaside lists keep no cache: each entry is a tagged pool block, and the
// list only counts how many are out.
struct PoolState {
  std::mutex mu;
  std::map<void *, PoolBlock> blocks;
};
PoolState &pool() {
  // Allocated once and never deleted, so calls made while statics are destroyed at exit still find
  // it.
  static auto *p = new PoolState;
  return *p;
}

std::string tag_text(ULONG tag) {
  std::string s;
  // In the order the tag is written in the source ('vbrg').
  for (int i = 3; i >= 0; --i) {
    // Highest byte first; a byte outside printable ASCII becomes '.', so 0x41420001 gives "AB..".
    char c = char((tag >> (8 * i)) & 0xFF);
    s.push_back(c >= 32 && c < 127 ? c : '.');
  }
  return s;
}

}  // namespace

// A copy in address order, so callers hold no lock while they use it.
std::vector<PoolBlock> pool_outstanding() {
  std::lock_guard<std::mutex> g(pool().mu);
  std::vector<PoolBlock> out;
  for (auto &kv : pool().blocks) out.push_back(kv.second);
  return out;
}

// Emits one record per outstanding block and returns how many there were; 0 means no leak.
size_t check_pool_leaks(const std::string &when) {
  auto blocks = pool_outstanding();
  for (auto &b : blocks) {
    append_record("pool_leak", {{"tag", tag_text(b.tag)}, {"size", b.size}, {"when", when}});
  }
  return blocks.size();
}

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T n, ULONG tag) {
  // Paged pool is allowed up to APC_LEVEL, the other types up to DISPATCH_LEVEL.
  if (KeGetCurrentIrql() > (type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL)) {
    KeBugCheckEx(BAD_POOL_CALLER, 0x8, KeGetCurrentIrql(), type, n);
  }
  // A fault at "pool.alloc" fails every allocation, at "pool.alloc.<tag>" those of one tag.
  if (sim::fault("pool.alloc") || sim::fault(("pool.alloc." + tag_text(tag)).c_str())) return nullptr;
  // A zero-byte request still gets a distinct non-null address that can be recorded and freed; the
  // fill below writes nothing for it.
  void *p = malloc(n ? n : 1);
  if (!p) return nullptr;
  memset(p, 0xCD, n);  // pool memory is not zeroed
  std::lock_guard<std::mutex> g(pool().mu);
  pool().blocks[p] = PoolBlock{p, n, tag};
  return p;
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
  if (!p) KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, 0, 0);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KeBugCheckEx(BAD_POOL_CALLER, 0x9, KeGetCurrentIrql(), 0, (ULONG_PTR)p);
  {
    std::lock_guard<std::mutex> g(pool().mu);
    auto it = pool().blocks.find(p);
    if (it == pool().blocks.end()) KeBugCheckEx(BAD_POOL_CALLER, 0x7, (ULONG_PTR)p, 0, 0);
    // Tag 0, as ExFreePool passes, skips the tag check.
    if (tag && it->second.tag != tag) KeBugCheckEx(BAD_POOL_CALLER, 0xA, (ULONG_PTR)p, it->second.tag, tag);
    pool().blocks.erase(it);
  }
  // Freed only after the record is erased, so a malloc on another thread that returns the same
  // address cannot have its new record removed.
  free(p);
}

void ExFreePool(PVOID p) { ExFreePoolWithTag(p, 0); }

// The allocate and free callbacks and the flags are ignored; entries always come from nonpaged
// pool.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l, PALLOCATE_FUNCTION, PFREE_FUNCTION, ULONG, SIZE_T size,
                                     ULONG tag, USHORT depth) {
  l->Size = size;
  l->Tag = tag;
  l->Type = NonPagedPool;
  l->Depth = depth;
  l->Outstanding = 0;
  l->Initialized = 1;
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l) {
  if (!l->Initialized) KeBugCheckEx(BAD_POOL_CALLER, 0x4C, (ULONG_PTR)l, 0, 0);
  l->Initialized = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l) {
  if (!l->Initialized) KeBugCheckEx(BAD_POOL_CALLER, 0x4D, (ULONG_PTR)l, 0, 0);
  // Each entry is a fresh tagged pool block, so the leak check also sees entries never returned.
  PVOID p = ExAllocatePoolWithTag(l->Type, l->Size, l->Tag);
  if (p) __atomic_add_fetch(&l->Outstanding, 1, __ATOMIC_SEQ_CST);
  return p;
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l, PVOID p) {
  if (!l->Initialized) KeBugCheckEx(BAD_POOL_CALLER, 0x4E, (ULONG_PTR)l, (ULONG_PTR)p, 0);
  __atomic_sub_fetch(&l->Outstanding, 1, __ATOMIC_SEQ_CST);
  ExFreePoolWithTag(p, l->Tag);
}

}  // extern "C"
