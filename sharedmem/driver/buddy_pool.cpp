// The buddy allocator and the VM's block pool.
#include "sharedmem/driver/buddy_pool.h"

#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

namespace {

// Bookkeeping comes from nonpaged pool because it is used under pool_lock, a spin lock.
PVOID budy_alloc(SIZE_T bytes) { return ExAllocatePoolWithTag(NonPagedPool, bytes, BUDDY_TAG); }

void budy_free(PVOID p) {
  if (p) ExFreePoolWithTag(p, BUDDY_TAG);
}

// One bit per 32-byte unit, 32 units to a word: unit 37 is bit 5 of word 1.
bool tag_set(buddy_pool_t *p, ULONG unit) { return (p->tag_bits[unit / 32] >> (unit % 32)) & 1; }
void set_tag(buddy_pool_t *p, ULONG unit) { p->tag_bits[unit / 32] |= 1u << (unit % 32); }
void clear_tag(buddy_pool_t *p, ULONG unit) { p->tag_bits[unit / 32] &= ~(1u << (unit % 32)); }

// A block's offset from the pool base in 32-byte units: a block 0x140 bytes in is unit 10.
ULONG unit_of(buddy_pool_t *p, PUCHAR block) { return ULONG(ULONG_PTR(block - p->base_addr) >> BUDDY_PAGE_SHIFT); }

// The free lists are doubly linked through the next and prev arrays, indexed by the unit where a
// free block starts. Push and unlink are constant time, and nothing is written into the pool
// itself.
void list_push_front(buddy_pool_t *p, ULONG order, ULONG unit) {
  ULONG head = p->avail[order];
  p->next[unit] = head;
  p->prev[unit] = BUDDY_NO_UNIT;
  if (head != BUDDY_NO_UNIT) p->prev[head] = unit;
  p->avail[order] = unit;
}

// Unlinking the head moves avail[order] on to the next unit; the unit's own links are reset
// afterwards.
void list_unlink(buddy_pool_t *p, ULONG order, ULONG unit) {
  ULONG n = p->next[unit], pr = p->prev[unit];
  if (pr != BUDDY_NO_UNIT) p->next[pr] = n;
  else p->avail[order] = n;
  if (n != BUDDY_NO_UNIT) p->prev[n] = pr;
  p->next[unit] = p->prev[unit] = BUDDY_NO_UNIT;
}

}  // namespace

ULONG buddy_order_of(ULONGLONG n) {
  ULONG k = BUDDY_PAGE_SHIFT;
  while (k < 63 && (1ull << k) < n) ++k;
  return k;
}

ULONG buddy_floor_order(ULONGLONG n) {
  ULONG k = 0;
  while (k < 63 && (2ull << k) <= n) ++k;
  return k;
}

buddy_pool_t *buddy_init(PUCHAR base, ULONG pool_order, ULONG min_order) {
  // Orders 5 to 31 are accepted, so the pool holds at least one 32-byte unit, and min_order may
  // not exceed the pool order.
  if (pool_order <= 4 || pool_order > BUDDY_MAX_ORDER || min_order > pool_order) return nullptr;
  auto *p = static_cast<buddy_pool_t *>(budy_alloc(sizeof(buddy_pool_t)));
  if (!p) {
    vmbridge_log("buddy_init", LOG_ERROR, "buddy_init __malloc error\n");
    return nullptr;
  }
  RtlZeroMemory(p, sizeof(*p));
  vmbridge_log("buddy_init", LOG_INFO, "buddy_init 0x%p pool_order:%d min_order:%d\n", base, (int)pool_order,
               (int)min_order);
  p->base_addr = base;
  p->pool_order = pool_order;
  p->min_order = min_order;
  p->max_addr = base + (1ull << pool_order);
  p->avail = static_cast<ULONG *>(budy_alloc((pool_order + 1) * sizeof(ULONG)));
  if (!p->avail) {
    vmbridge_log("buddy_init", LOG_ERROR, "buddy_init __malloc avail error\n");
    // p was zeroed, so buddy_destroy frees only the arrays already taken; budy_free skips the null
    // ones.
    buddy_destroy(p);
    return nullptr;
  }
  for (ULONG i = 0; i <= pool_order; ++i) p->avail[i] = BUDDY_NO_UNIT;
  // One unit per 32 bytes: order 20 gives 32768 units and tag_bytes of 4096 (1024 words).
  p->tag_count = ULONG((1ull << pool_order) >> BUDDY_PAGE_SHIFT);
  SIZE_T tag_bytes = SIZE_T((p->tag_count + 31) / 32) * 4;
  p->tag_bits = static_cast<ULONG *>(budy_alloc(tag_bytes));
  if (!p->tag_bits) {
    vmbridge_log("buddy_init", LOG_ERROR, "buddy_init __malloc tag_bits error\n");
    buddy_destroy(p);
    return nullptr;
  }
  vmbridge_log("buddy_init", LOG_INFO, "Allocating %lu bytes for tag array [%d]\n", (unsigned long)tag_bytes,
               (int)p->tag_count);
  RtlZeroMemory(p->tag_bits, tag_bytes);
  // The per-unit bookkeeping that would otherwise sit in each block's header.
  p->next = static_cast<ULONG *>(budy_alloc(SIZE_T(p->tag_count) * sizeof(ULONG)));
  p->prev = static_cast<ULONG *>(budy_alloc(SIZE_T(p->tag_count) * sizeof(ULONG)));
  p->order = static_cast<UCHAR *>(budy_alloc(p->tag_count));
  p->allocated = static_cast<UCHAR *>(budy_alloc(p->tag_count));
  if (!p->next || !p->prev || !p->order || !p->allocated) {
    vmbridge_log("buddy_init", LOG_ERROR, "buddy_init __malloc error\n");
    buddy_destroy(p);
    return nullptr;
  }
  RtlZeroMemory(p->order, p->tag_count);
  RtlZeroMemory(p->allocated, p->tag_count);
  // The whole pool is marked as one handed-out block of pool_order at unit 0 and then freed. That
  // seeds the top free list through the same path as any free, and its checks pass.
  p->allocated[0] = 1;
  p->order[0] = UCHAR(pool_order);
  __buddy_free(p, base, pool_order);
  return p;
}

void buddy_destroy(buddy_pool_t *p) {
  if (!p) return;
  budy_free(p->avail);
  budy_free(p->tag_bits);
  budy_free(p->next);
  budy_free(p->prev);
  budy_free(p->order);
  budy_free(p->allocated);
  budy_free(p);
}

PVOID buddy_alloc(buddy_pool_t *p, ULONGLONG size) {
  // The 32-byte header counts toward the block: size 100 needs 132 bytes and gets order 8, a
  // 256-byte block.
  ULONG k = buddy_order_of(size + BUDDY_HEADER_SIZE);
  if (k < p->min_order) k = p->min_order;
  if (k > p->pool_order) return nullptr;
  ULONG i = k;
  while (i <= p->pool_order && p->avail[i] == BUDDY_NO_UNIT) ++i;
  if (i > p->pool_order) return nullptr;
  ULONG unit = p->avail[i];
  list_unlink(p, i, unit);
  clear_tag(p, unit);
  // Each split keeps the lower half and frees the upper one. Example: an order-10 block at unit 0,
  // asked for order 8, frees unit 16 at order 9 and unit 8 at order 8, then hands out unit 0.
  while (i > k) {
    --i;
    ULONG upper = unit + ULONG((1ull << i) >> BUDDY_PAGE_SHIFT);
    p->order[upper] = UCHAR(i);
    p->allocated[upper] = 0;
    set_tag(p, upper);
    list_push_front(p, i, upper);
  }
  p->order[unit] = UCHAR(k);
  p->allocated[unit] = 1;
  return p->base_addr + (ULONGLONG(unit) << BUDDY_PAGE_SHIFT) + BUDDY_HEADER_SIZE;
}

int __buddy_free(buddy_pool_t *p, PUCHAR block, ULONG order) {
  if (order < p->min_order) order = p->min_order;
  ULONG unit = unit_of(p, block);
  // A set tag means a free block starts here. Together with the allocated flag and the recorded
  // order, this rejects a second free and any unit that is not the start of a handed-out block.
  if (tag_set(p, unit) || !p->allocated[unit] || p->order[unit] != order) {
    vmbridge_log("__buddy_free", LOG_ERROR, "__buddy_free double free\n");
    return -1;
  }
  p->allocated[unit] = 0;
  while (order < p->pool_order) {
    // The buddy is found by flipping the bit of the block's size in units: unit 8 at order 8 (8
    // units) has buddy 0. Merging stops at the first buddy that is not a free block of the same
    // order.
    ULONG buddy = unit ^ ULONG((1ull << order) >> BUDDY_PAGE_SHIFT);
    if (!tag_set(p, buddy) || p->order[buddy] != order) break;
    list_unlink(p, order, buddy);
    clear_tag(p, buddy);
    // The merged block starts at the lower of the two units.
    if (buddy < unit) unit = buddy;
    ++order;
    p->order[unit] = UCHAR(order);
  }
  p->order[unit] = UCHAR(order);
  set_tag(p, unit);
  list_push_front(p, order, unit);
  return 0;
}

ULONG buddy_list_length(buddy_pool_t *p, ULONG order) {
  ULONG n = 0;
  for (ULONG u = p->avail[order]; u != BUDDY_NO_UNIT; u = p->next[u]) ++n;
  return n;
}

ULONGLONG buddy_free_bytes(buddy_pool_t *p) {
  ULONGLONG bytes = 0;
  // Each free block at order o holds 2^o bytes.
  for (ULONG o = p->min_order; o <= p->pool_order; ++o) bytes += ULONGLONG(buddy_list_length(p, o)) << o;
  return bytes;
}

void buddy_dump(buddy_pool_t *p) {
  vmbridge_log("buddy_dump", LOG_INFO, "DUMP OF BUDDY MEMORY POOL:\n");
  vmbridge_log("buddy_dump", LOG_INFO, "  Pool Order=%lu, Min Order=%lu\n", (unsigned long)p->pool_order,
               (unsigned long)p->min_order);
  for (ULONG o = p->min_order; o <= p->pool_order; ++o) {
    vmbridge_log("buddy_dump", LOG_INFO, "  order %2lu: %lu __free blocks\n", (unsigned long)o,
                 (unsigned long)buddy_list_length(p, o));
  }
}

mempool_t *tx_mem_pool_init(vmbridge_info_t *xi) {
  auto *mp = static_cast<mempool_t *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(mempool_t), VMBRIDGE_TAG));
  if (!mp) {
    vmbridge_log("tx_mem_pool_init", LOG_ERROR, "failed to ExAllocatePoolWithTag mempool_t!\n");
    return nullptr;
  }
  mp->pool_size = xi->vmbridge_device_info.own_pool_len;
  // The pool is the largest power of two that fits in the BAR: rounding up
  // would hand out blocks beyond it.
  ULONG order = buddy_floor_order(mp->pool_size);
  vmbridge_log("tx_mem_pool_init", LOG_INFO, "tx_mem_pool_init start to do init\n");
  vmbridge_log("tx_mem_pool_init", LOG_INFO, "tx_mem_pool_init order :%d, BUDDY_PAGE_SHIFT:%d\n", (int)order,
               BUDDY_PAGE_SHIFT);
  // The allocator covers buddy_base_addr, which map_own_pool must have set, with 32-byte minimum
  // blocks. Example: own_pool_len 0x300000 gives order 21, a 2 MiB pool; a length under 32 gives
  // an order below 5, and buddy_init returns null.
  mp->buddy = buddy_init(xi->vmbridge_device_info.buddy_base_addr, order, BUDDY_PAGE_SHIFT);
  if (!mp->buddy) {
    vmbridge_log("tx_mem_pool_init", LOG_ERROR, "failed to buddy_init mempool_t!\n");
    ExFreePoolWithTag(mp, VMBRIDGE_TAG);
    return nullptr;
  }
  return mp;
}

void tx_mem_pool_destroy(mempool_t *mp) {
  if (!mp) return;
  buddy_destroy(mp->buddy);
  ExFreePoolWithTag(mp, VMBRIDGE_TAG);
}

void replace_mempool(vmbridge_info_t *xi, mempool_t *fresh) {
  KLOCK_QUEUE_HANDLE lh;
  // Only the swap happens under the lock. After it, buddy_free can no longer reach the old pool,
  // which is then destroyed outside the lock.
  KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
  mempool_t *old = xi->mempool;
  xi->mempool = fresh;
  KeReleaseInStackQueuedSpinLock(&lh);
  tx_mem_pool_destroy(old);
}

int buddy_free(vmbridge_info_t *xi, LONG offset) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
  int result = -1;
  bool outside = false;
  buddy_pool_t *p = xi->mempool ? xi->mempool->buddy : nullptr;
  // offset counts from buddy_base_addr, the same base the allocator was built on.
  PUCHAR address = xi->vmbridge_device_info.buddy_base_addr + offset;
  // Rejects an address outside the pool or not exactly 32 bytes past a unit boundary: offset 0x120
  // passes and names the block at 0x100, unit 8, while 0x110 fails.
  if (!p || address >= p->max_addr || address < p->base_addr + BUDDY_HEADER_SIZE ||
      (offset - BUDDY_HEADER_SIZE) % (1 << BUDDY_PAGE_SHIFT) != 0) {
    outside = true;
  } else {
    // The block's order comes from the allocator's own records, not from the pool.
    PUCHAR block = address - BUDDY_HEADER_SIZE;
    // Because the recorded order is passed, __buddy_free's order check matches here, and its tag
    // and allocated checks decide whether the free is accepted.
    result = __buddy_free(p, block, p->order[unit_of(p, block)]);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  // Logging waits until the lock is released; any non-zero result, an out-of-range address
  // included, is also logged as a failed collection.
  if (outside) {
    vmbridge_log("buddy_free", LOG_ERROR, "Addr is not in mempool %p, base_addr:%x, max_addr:%x\n", address,
                 p ? (unsigned)(ULONG_PTR)p->base_addr : 0u, p ? (unsigned)(ULONG_PTR)p->max_addr : 0u);
  }
  if (result != 0) vmbridge_log("one_block_gc", LOG_WARNING, "one_block_gc failed\n");
  return result;
}
