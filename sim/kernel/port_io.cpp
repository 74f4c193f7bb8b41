// Port I/O: register blocks of device models; writes to ports that no device
// claims are recorded (the debug port among them).
#include <mutex>

#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

// Device models register port ranges into one process-wide list under a mutex. Each
// READ/WRITE_PORT call finds the first range that holds the whole access and calls that range's
// read or write with the offset from its base. An unclaimed read returns all ones for its width,
// and an unclaimed write is recorded.
std::mutex &ports_mu() {
  static auto *m = new std::mutex;
  return *m;
}
std::vector<PortRange> &ports() {
  static auto *p = new std::vector<PortRange>;
  return *p;
}

bool find_port(uint32_t port, int width, PortRange *out) {
  std::lock_guard<std::mutex> g(ports_mu());
  for (auto &r : ports()) {
    // The whole access must fit: with base 0x10 and len 4, a 4-byte access at 0x10 matches, but
    // one at 0x11 ends at 0x15 and does not.
    if (port >= r.base && port + uint32_t(width) <= r.base + r.len) {
      *out = r;
      return true;
    }
  }
  return false;
}

uint32_t read_port(ULONG_PTR port, int width) {
  PortRange r;
  if (!find_port(uint32_t(port), width, &r)) return width == 4 ? 0xFFFFFFFFu : 0xFFu;
  return r.read(uint32_t(port) - r.base, width);
}

void write_port(ULONG_PTR port, uint32_t value, int width) {
  PortRange r;
  if (!find_port(uint32_t(port), width, &r)) {
    append_record("port_write", {{"port", port}, {"value", value}, {"width", width}});
    return;
  }
  r.write(uint32_t(port) - r.base, value, width);
}

}  // namespace

void add_port_range(const PortRange &r) {
  std::lock_guard<std::mutex> g(ports_mu());
  ports().push_back(r);
}

void clear_port_ranges() {
  std::lock_guard<std::mutex> g(ports_mu());
  ports().clear();
}

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {
ULONG READ_PORT_ULONG(PULONG port) { return read_port(ULONG_PTR(port), 4); }
void WRITE_PORT_ULONG(PULONG port, ULONG v) { write_port(ULONG_PTR(port), v, 4); }
UCHAR READ_PORT_UCHAR(PUCHAR port) { return UCHAR(read_port(ULONG_PTR(port), 1)); }
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR v) { write_port(ULONG_PTR(port), v, 1); }
}
