// The buddy allocator over a VM's own block pool. Blocks are powers of two,
// at least 32 bytes, aligned to their size from the pool base; a caller's
// area starts 32 bytes into its block. All bookkeeping (free lists, orders,
// tag bits) lives in driver memory: the pool itself is writable by client
// processes and by the peer VM.
#pragma once
#include <ntddk.h>

#define BUDDY_PAGE_SHIFT 5
#define BUDDY_HEADER_SIZE 32
#define BUDDY_TAG 'budy'
#define BUDDY_MAX_ORDER 31
#define BUDDY_NO_UNIT 0xFFFFFFFFu

typedef struct _buddy_pool_t {
  PUCHAR base_addr;
  PUCHAR max_addr;  // base_addr + 2^pool_order, never beyond the BAR
  ULONG pool_order;
  ULONG min_order;
  ULONG tag_count;  // 32-byte units in the pool
  ULONG *tag_bits;  // set while a free block starts at the unit
  ULONG *avail;     // head unit of each order's free list, BUDDY_NO_UNIT when empty
  ULONG *next;      // free-list links per unit
  ULONG *prev;
  UCHAR *order;     // order of the block starting at the unit
  UCHAR *allocated; // 1 while the block starting at the unit is handed out
} buddy_pool_t;

typedef struct _mempool_t {
  ULONG pool_size;
  buddy_pool_t *buddy;
} mempool_t;

struct _vmbridge_info_t;

// The smallest k with 2^k >= n, at least 5.
ULONG buddy_order_of(ULONGLONG n);
// The largest k with 2^k <= n (0 for n < 2).
ULONG buddy_floor_order(ULONGLONG n);
buddy_pool_t *buddy_init(PUCHAR base, ULONG pool_order, ULONG min_order);
void buddy_destroy(buddy_pool_t *pool);
// The caller's area of a new block, or null when none is free. Caller holds pool_lock.
PVOID buddy_alloc(buddy_pool_t *pool, ULONGLONG size);
// 0, or -1 for a block that is not handed out (double free, bad address).
int __buddy_free(buddy_pool_t *pool, PUCHAR block, ULONG order);
ULONGLONG buddy_free_bytes(buddy_pool_t *pool);
void buddy_dump(buddy_pool_t *pool);
// Number of blocks on the free list of one order.
ULONG buddy_list_length(buddy_pool_t *pool, ULONG order);

mempool_t *tx_mem_pool_init(struct _vmbridge_info_t *xi);
void tx_mem_pool_destroy(mempool_t *pool);
// Makes `fresh` (or null) the device's pool under pool_lock and destroys the one it replaces.
void replace_mempool(struct _vmbridge_info_t *xi, mempool_t *fresh);
// Frees the block whose caller's area starts at `offset` from buddy_base_addr; takes pool_lock.
int buddy_free(struct _vmbridge_info_t *xi, LONG offset);
