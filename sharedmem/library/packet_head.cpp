// The head of a received block lies in the peer VM's pool, which the peer
// may rewrite at any time: it is copied once and checked before any use.
#include "sharedmem/library/vmlink_internal.h"

int read_received_head(const pool_range &rx, ULONG_PTR head_addr, LONG rx_block, packet_head_t *out) {
  if (!rx.holds(head_addr, HEAD_SIZE)) return HEAD_OUTSIDE_POOL;
  const volatile int *src = reinterpret_cast<const volatile int *>(head_addr);
  packet_head_t h;
  h.kind = src[0];
  h.len = src[1];
  h.num = src[2];
  h.total = src[3];
  *out = h;
  if (h.len <= 0 || h.total <= 0) return HEAD_BAD_LENGTHS;
  if (h.len > h.total) return HEAD_LEN_OVER_TOTAL;
  if (rx_block <= 0 || h.len > rx_block) return HEAD_LEN_OVER_BLOCK;
  if (!rx.holds(head_addr, ULONG_PTR(HEAD_SIZE) + ULONG_PTR(h.len))) return HEAD_PAYLOAD_OUTSIDE_POOL;
  if (h.total > VMLINK_MAX_MESSAGE) return HEAD_TOTAL_TOO_LARGE;
  return HEAD_OK;
}
