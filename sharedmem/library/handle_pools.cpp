// Where each open handle's pools lie in this process, as the driver said at
// open, and the blocks of the own pool that the application gave back
// unsent. A small table under a spin lock: it is touched once per open,
// close, receive and free, never while a request waits.
#include <string.h>

#include "sharedmem/library/vmlink_internal.h"

namespace {

const int kMaxHandles = 256;
const int kKeptPerHandle = 16;

struct kept_block {
  ULONG_PTR head;  // 0 when the slot is free
  LONG len;        // payload bytes the block was allocated for
};

struct handle_entry {
  HANDLE handle;  // null when the entry is free
  handle_pools pools;
  kept_block kept[kKeptPerHandle];
};

handle_entry g_handles[kMaxHandles];
volatile LONG g_lock = 0;

struct table_lock {
  table_lock() {
    while (InterlockedCompareExchange(&g_lock, 1, 0) != 0) Sleep(0);
  }
  ~table_lock() { InterlockedExchange(&g_lock, 0); }
};

handle_entry *find(HANDLE handle) {
  for (auto &e : g_handles) {
    if (e.handle == handle) return &e;
  }
  return nullptr;
}

}  // namespace

bool remember_pools(HANDLE handle, const handle_pools &pools) {
  table_lock g;
  handle_entry *e = find(handle);
  if (!e) e = find(nullptr);
  if (!e) return false;
  memset(e, 0, sizeof(*e));
  e->handle = handle;
  e->pools = pools;
  return true;
}

void forget_pools(HANDLE handle) {
  table_lock g;
  if (handle_entry *e = find(handle)) memset(e, 0, sizeof(*e));
}

bool pools_of(HANDLE handle, handle_pools *out) {
  table_lock g;
  handle_entry *e = find(handle);
  if (!e) return false;
  *out = e->pools;
  return true;
}

bool in_other_handle_pool(HANDLE handle, ULONG_PTR addr) {
  table_lock g;
  for (auto &e : g_handles) {
    if (!e.handle || e.handle == handle) continue;
    if (e.pools.tx.holds(addr, 1) || e.pools.rx.holds(addr, 1)) return true;
  }
  return false;
}

bool keep_unsent_block(HANDLE handle, ULONG_PTR head_addr, LONG len) {
  table_lock g;
  handle_entry *e = find(handle);
  if (!e) return false;
  for (auto &k : e->kept) {
    if (k.head == head_addr) return true;  // given back twice: kept once
  }
  for (auto &k : e->kept) {
    if (k.head == 0) {
      k.head = head_addr;
      k.len = len;
      return true;
    }
  }
  return false;
}

ULONG_PTR take_unsent_block(HANDLE handle, LONG len) {
  table_lock g;
  handle_entry *e = find(handle);
  if (!e) return 0;
  // A block at most twice the size asked for: a small request does not
  // take a large block that a later large request would need.
  for (auto &k : e->kept) {
    if (k.head != 0 && k.len >= len && k.len / 2 <= len) {
      ULONG_PTR head = k.head;
      k.head = 0;
      return head;
    }
  }
  return 0;
}
