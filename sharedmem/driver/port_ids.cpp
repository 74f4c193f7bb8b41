// Port numbers: the bitmap of taken ports and the allocation of free ones.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

// Scans the first word's bits from start up to PORT_COUNT for a clear one; the size argument goes
// unused. Returns -1 when every bit from start on is set and -2 for a negative start; e.g. word
// 0b0111 with start 1 gives 3.
SHORT find_first_zero_bit(const ULONG *bitmap, LONG, LONG start) {
  if (start < 0) {
    vmbridge_log("find_first_zero_bit", LOG_ERROR, "input illegal, start: %d, size: %d\n", (int)start, PORT_COUNT);
    return -2;
  }
  for (LONG i = start; i < PORT_COUNT; ++i) {
    if (!((*bitmap >> i) & 1)) return SHORT(i);
  }
  return -1;
}

LONG get_id(vmbridge_info_t *xi, UCHAR *bitmap) {
  ULONG *word = reinterpret_cast<ULONG *>(bitmap);
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->bitmap_lock, &lh);
  bool wrapped = false;
  // The search starts after the id last handed out, so a port just released is not taken again at
  // once; the wrapped search starts at CREATE_PORT_BEGIN and skips the ports below it.
  LONG id = find_first_zero_bit(word, PORT_COUNT, LONG(xi->next_port_id));
  if (id < 0) {
    wrapped = true;
    id = find_first_zero_bit(word, PORT_COUNT, CREATE_PORT_BEGIN);
  }
  // Read under the lock so that the error log after the release shows the bitmap the search saw.
  ULONG seen = *word;
  // The bit is set and the cursor moved in the same hold of bitmap_lock, so two callers never get
  // the same id.
  if (id >= 0) {
    *word |= 1u << id;
    xi->next_port_id = ULONG(id + 1);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  // Logged after the lock: the log writes nothing above passive level.
  if (wrapped) vmbridge_log("get_id", LOG_INFO, "find_first_zero_bit from CREATE_PORT_BEGIN again!\n");
  if (id < 0) {
    vmbridge_log("get_id", LOG_ERROR, "find_first_zero_bit error! id: %d, ul_bitmap_port: %lu\n", (int)id,
                 (unsigned long)seen);
    id = -1;
  }
  return id;
}

void release_port(vmbridge_info_t *xi, LONG id) {
  bool refused = id < 0 || id >= PORT_COUNT;
  if (!refused) {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
    xi->map_local_dest[id][0] = INVALID_PORT;
    // The binding and the connection are reset before the bit is cleared, so a get_id that takes
    // the id finds an idle port; appid_lock is taken before bitmap_lock, as in
    // release_unbound_port.
    change_connection_locked(xi, id, kConnIdle);
    KLOCK_QUEUE_HANDLE bh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->bitmap_lock, &bh);
    *reinterpret_cast<ULONG *>(xi->appid_bitmap) &= ~(1u << id);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&bh);
    KeReleaseInStackQueuedSpinLock(&lh);
    return;
  }
  vmbridge_log("release_id", LOG_ERROR, "input id illegal, id = %d\n", (int)id);
  vmbridge_log("release_port", LOG_ERROR, "release id failed, id = %d!\n", (int)id);
}

namespace {

int names_port(void *entry, void *port) {
  return static_cast<appid_entry_t *>(entry)->map_idx == *static_cast<LONG *>(port);
}

}  // namespace

bool port_held_by_handle(vmbridge_info_t *xi, LONG id) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  bool held = xi->multiAppMapAppidAsEntry && hashmap_iterate(xi->multiAppMapAppidAsEntry, names_port, &id) == 1;
  KeReleaseInStackQueuedSpinLock(&lh);
  return held;
}

// id is used unchecked, so it must lie in 0..PORT_COUNT-1; the bit is cleared only while no handle
// has bound the port.
void release_unbound_port(vmbridge_info_t *xi, LONG id) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  if (xi->appid_bitmap && xi->map_local_dest[id][0] == INVALID_PORT) {
    KLOCK_QUEUE_HANDLE bh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->bitmap_lock, &bh);
    *reinterpret_cast<ULONG *>(xi->appid_bitmap) &= ~(1u << id);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&bh);
  }
  KeReleaseInStackQueuedSpinLock(&lh);
}
