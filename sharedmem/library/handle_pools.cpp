// Where each open handle's pools lie in this process, as the driver said at
// open, the blocks of the own pool that the application gave back unsent,
// and each handle's turn to send. A list under a spin lock: it is touched
// once per open, close, send, receive and free, never while a request waits
// (a send waits for its turn outside it).
#include <string.h>

#include <new>

#include "sharedmem/library/vmlink_internal.h"

namespace {

const int kKeptPerHandle = 16;

struct kept_block {
  ULONG_PTR head;  // 0 when the slot is free
  LONG len;        // payload bytes the block was allocated for
};

// One per handle open at a time. Entries are never freed: a closed handle's
// entry waits for the next open, so that a send that looked its entry up as
// the handle closed still finds its lock.
struct handle_entry {
  handle_entry *next;
  HANDLE handle;  // null when the entry is free
  handle_pools pools;
  kept_block kept[kKeptPerHandle];
  CRITICAL_SECTION send_turn;
};

handle_entry *g_first = nullptr;
volatile LONG g_lock = 0;

struct table_lock {
  table_lock() {
    while (InterlockedCompareExchange(&g_lock, 1, 0) != 0) Sleep(0);
  }
  ~table_lock() { InterlockedExchange(&g_lock, 0); }
};

handle_entry *find(HANDLE handle) {
  for (handle_entry *e = g_first; e; e = e->next) {
    if (e->handle == handle) return e;
  }
  return nullptr;
}

// The fields of an entry that belong to one handle, cleared.
void clear(handle_entry *e) {
  e->handle = nullptr;
  memset(&e->pools, 0, sizeof(e->pools));
  memset(e->kept, 0, sizeof(e->kept));
}

}  // namespace

bool remember_pools(HANDLE handle, const handle_pools &pools) {
  table_lock g;
  handle_entry *e = find(handle);
  if (!e) e = find(nullptr);
  if (!e) {
    e = new (std::nothrow) handle_entry;
    if (!e) return false;
    InitializeCriticalSection(&e->send_turn);
    e->next = g_first;
    g_first = e;
  }
  clear(e);
  e->handle = handle;
  e->pools = pools;
  return true;
}

void forget_pools(HANDLE handle) {
  table_lock g;
  if (handle_entry *e = find(handle)) clear(e);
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
  for (handle_entry *e = g_first; e; e = e->next) {
    if (!e->handle || e->handle == handle) continue;
    if (e->pools.tx.holds(addr, 1) || e->pools.rx.holds(addr, 1)) return true;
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

send_turn::send_turn(HANDLE handle) : lock_(nullptr) {
  {
    table_lock g;
    if (handle_entry *e = find(handle)) lock_ = &e->send_turn;
  }
  if (lock_) EnterCriticalSection(lock_);
}

send_turn::~send_turn() {
  if (lock_) LeaveCriticalSection(lock_);
}
