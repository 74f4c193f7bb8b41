// The messages between a client process and the VM process that serves a
// device interface: one per SOCK_SEQPACKET packet, a header and a payload.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sim::kernel::wire {

enum : uint32_t {
  kOpen = 1,       // client: open a handle (file create)
  kOpened = 2,     // kernel: status of the create
  kIoctl = 3,      // client: control request; payload = input bytes, then output bytes
  kComplete = 4,   // kernel: status, information; payload = output bytes
  kPending = 5,    // kernel: the request stays pending
  kCleanup = 6,    // client: the handle closes (file cleanup and close)
  kClosed = 7,     // kernel: cleanup and close done
  kMap = 8,        // kernel: map payload file at a (offset), b (length); reply kMapped with a = address
  kMapped = 9,
  kUnmap = 10,     // kernel: unmap a (address), b (length); reply kUnmapped
  kUnmapped = 11,
};

struct Header {
  uint32_t type = 0;
  uint32_t id = 0;
  int32_t status = 0;
  uint32_t code = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  uint32_t nin = 0;
  uint32_t nout = 0;
};

constexpr size_t kMaxPayload = 256 * 1024;

inline std::vector<uint8_t> pack(const Header &h, const void *p1 = nullptr, size_t n1 = 0, const void *p2 = nullptr,
                                 size_t n2 = 0) {
  std::vector<uint8_t> m(sizeof(Header) + n1 + n2);
  memcpy(m.data(), &h, sizeof(h));
  if (n1) memcpy(m.data() + sizeof(h), p1, n1);
  if (n2) memcpy(m.data() + sizeof(h) + n1, p2, n2);
  return m;
}

}  // namespace sim::kernel::wire
