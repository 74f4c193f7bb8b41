// The head of a received block, as the peer VM wrote it into its pool: the
// first 4 bytes of the input place the head in a small pool, the rest is
// the pool's content. A head taken as usable names a payload inside the
// pool, no longer than a block, and a message the library may allocate.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "sharedmem/library/vmlink_internal.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint32_t at = 0;
  memcpy(&at, data, 4);
  // The pool exactly as large as the rest of the input, so that a read past
  // its end is a sanitizer finding.
  std::vector<uint8_t> pool(data + 4, data + size);
  if (pool.empty()) pool.push_back(0);
  pool_range rx{ULONG_PTR(pool.data()), ULONG(pool.size())};
  const LONG block = 256;
  ULONG_PTR head = rx.base + (at % (pool.size() + 32));  // sometimes past the end
  packet_head_t h;
  memset(&h, 0, sizeof(h));
  int fault = read_received_head(rx, head, block, &h);
  if (fault == HEAD_OUTSIDE_POOL) {
    FUZZ_CHECK(!rx.holds(head, 16));
    return 0;
  }
  FUZZ_CHECK(rx.holds(head, 16));
  int kind, len, num, total;
  memcpy(&kind, reinterpret_cast<void *>(head), 4);
  memcpy(&len, reinterpret_cast<void *>(head + 4), 4);
  memcpy(&num, reinterpret_cast<void *>(head + 8), 4);
  memcpy(&total, reinterpret_cast<void *>(head + 12), 4);
  FUZZ_CHECK(h.kind == kind && h.len == len && h.num == num && h.total == total);
  if (fault != HEAD_OK) return 0;
  FUZZ_CHECK(h.len > 0 && h.len <= h.total && h.len <= block && h.total <= VMLINK_MAX_MESSAGE);
  FUZZ_CHECK(head + 16 + ULONG_PTR(h.len) <= rx.base + rx.len);
  // The payload is there to read.
  volatile uint8_t sum = 0;
  for (int i = 0; i < h.len; ++i) sum = uint8_t(sum + reinterpret_cast<const uint8_t *>(head + 16)[i]);
  (void)sum;
  return 0;
}
