/*
 * Answers the library's driver control requests inside the test process. Devices::machine makes
 * and enters one simulated machine for the program and registers the device kind "vmlinkfake".
 * That kind's opener looks the device path up in g_by_path and returns an Io that sends each ioctl
 * to that path's FakeBridge. A Devices object writes the device count to the registry, adds one
 * device interface per present bridge and fills g_by_path, and its destructor removes all of these
 * again. FakeBridge::answer records every request before it answers, so tests can read the input
 * bytes afterwards.
 */
#include "tests/vmlink/fake_bridge.h"

#include <cstring>
#include <map>
#include <mutex>

#include "sharedmem/include/vmbridge_interface.h"
#include "sim/core/registry_store.h"
#include "sim/win32/sim_win32.h"

namespace vmlink_test {

namespace {

// Guards g_by_path, which the device opener reads whenever a device is opened while Devices
// constructors and destructors write it.
std::mutex g_mu;
std::map<std::string, FakeBridge *> g_by_path;

// Holds a raw pointer to a FakeBridge, so the bridge must outlive every handle opened on its
// device.
struct Io : sim::IoObject {
  FakeBridge *bridge;
  BOOL ioctl(DWORD code, void *in, DWORD nin, void *out, DWORD nout, DWORD *ret, OVERLAPPED *) override {
    return bridge->answer(code, in, nin, out, nout, ret);
  }
};

// The path depends only on the ordinal, so the destructor can rebuild each path from the index
// alone and remove it.
std::string path_of(int ordinal) { return "\\\\?\\vmbridge#" + std::to_string(ordinal); }

// Sets the simulated last error and then returns FALSE, the way a failed DeviceIoControl reports.
BOOL fail(DWORD e) {
  sim::set_error(e);
  return FALSE;
}

}  // namespace

FakeBridge::FakeBridge() : tx(64 * 1024), rx(64 * 1024) {}

// The head is four ints (16 bytes) followed by the payload, and the caller must keep offset + 16 +
// payload size within rx's 65536 bytes.
void FakeBridge::put_rx(size_t offset, int kind, int len, int num, int total, const std::string &payload) {
  int head[4] = {kind, len, num, total};
  memcpy(rx.data() + offset, head, 16);
  memcpy(rx.data() + offset + 16, payload.data(), payload.size());
}

// Counts through of(), which copies the matching requests.
size_t FakeBridge::count(DWORD code) const { return of(code).size(); }

std::vector<Request> FakeBridge::of(DWORD code) const {
  std::vector<Request> r;
  for (auto &q : requests) {
    if (q.code == code) r.push_back(q);
  }
  return r;
}

// Records the request and clears *ret, then lets the hook answer first. A hook that returns true
// with *error 0 succeeds, and one with any other error fails with it. Codes that no case names
// succeed with no output.
BOOL FakeBridge::answer(DWORD code, void *in, DWORD nin, void *out, DWORD nout, DWORD *ret) {
  Request q{code, {}};
  if (in) q.in.assign(static_cast<uint8_t *>(in), static_cast<uint8_t *>(in) + nin);
  requests.push_back(q);
  if (ret) *ret = 0;
  DWORD error = 0;
  if (hook && hook(code, in, nin, out, nout, &error)) return error ? fail(error) : TRUE;
  switch (code) {
    // The first LONG of the input picks the pool: 1 is rx and 0 is tx. The default 80 is a 64-byte
    // payload plus the 16-byte head.
    case IOCTL_GET_MAX_SIZE: {
      LONG type = *static_cast<LONG *>(in);
      if ((type == 1 && fail_rx_size) || (type == 0 && fail_tx_size)) return fail(ERROR_GEN_FAILURE);
      memcpy(out, &max_size, 4);
      if (ret) *ret = 4;
      return TRUE;
    }
    // Hands out the real addresses of tx and rx, so the library reads and writes the test's own
    // vectors.
    case IOCTL_GET_MAPPED_ADDR: {
      mapped_addr_info_t m{};
      m.tx_mappedUserMem = uintptr_t(tx.data());
      m.tx_len = ULONG(tx.size());
      m.rx_mappedUserMem = uintptr_t(rx.data());
      m.rx_len = ULONG(rx.size());
      memcpy(out, &m, sizeof(m));
      if (ret) *ret = sizeof(m);
      return TRUE;
    }
    case IOCTL_GET_FREE_MEM: {
      auto *o = static_cast<malloc_output_info_t *>(out);
      LONG len = *static_cast<LONG *>(in);
      // Rounds the asked length up to 16, so 24 becomes 32 and 80 stays 80. Nothing is ever freed,
      // so next_alloc only grows until the pool runs out.
      size_t need = (size_t(len) + 15) & ~size_t(15);
      if (next_alloc + need > tx.size()) {
        o->status = POOL_EXHAUSTED;
        return fail(ERROR_GEN_FAILURE);
      }
      o->addr = uintptr_t(tx.data() + next_alloc);
      o->status = XFER_OK;
      next_alloc += need;
      return TRUE;
    }
    case IOCTL_RX: {
      auto *o = static_cast<recv_info_t *>(out);
      // An empty queue gives both a time-out status and a failed call.
      if (rx_entries.empty()) {
        o->status = XFER_TIMEOUT;
        return fail(ERROR_GEN_FAILURE);
      }
      o->addr = rx_entries.front();
      rx_entries.pop_front();
      o->status = XFER_OK;
      return TRUE;
    }
    case IOCTL_RECV_FROM: {
      auto *o = static_cast<recvFrom_info_t *>(out);
      if (datagrams.empty()) {
        o->status = XFER_TIMEOUT;
        return fail(ERROR_GEN_FAILURE);
      }
      *o = datagrams.front();
      datagrams.pop_front();
      return TRUE;
    }
    case IOCTL_TX:
    case IOCTL_NOTIFY_PEER_PUT_FREE_MEM:
      static_cast<send_output_info_t *>(out)->status = XFER_OK;
      return TRUE;
    // Both requests return port 5, and *ret is left at 0.
    case IOCTL_CREATE_PORT:
    case IOCTL_GET_FREE_PORT: {
      LONG port = 5;
      memcpy(out, &port, 4);
      return TRUE;
    }
    case IOCTL_GET_MEM_UTIL_INFO: {
      auto *o = static_cast<mem_util_info_t *>(out);
      // Answers only when the caller filled in the expected version. pool_used is the allocator's
      // offset so far.
      if (o->version != VMBRIDGE_MEM_UTIL_VERSION) return fail(ERROR_GEN_FAILURE);
      o->pool_size = tx.size();
      o->pool_used = next_alloc;
      return TRUE;
    }
    case IOCTL_GET_LOCAL_DOM_UUID: {
      // snprintf cuts the text to fit nout bytes with its terminator, so a 5-byte buffer gets
      // "0b5d".
      snprintf(static_cast<char *>(out), nout, "%s", "0b5d2a8e-uuid");
      return TRUE;
    }
    default:
      return TRUE;
  }
}

sim::host::TempMachine &Devices::machine() {
  // Function-local statics make and enter the machine once for the whole program. The comma
  // expression registers the device kind right after entering, and only on the first call.
  static sim::host::TempMachine m(sim::json{{"time_scale", 1e6}});
  static bool entered = (m.enter(), sim::register_device_kind("vmlinkfake", [](const sim::DeviceInterface &d, DWORD,
                                                                                DWORD) -> std::shared_ptr<sim::IoObject> {
                           std::lock_guard<std::mutex> g(g_mu);
                           auto it = g_by_path.find(d.path);
                           if (it == g_by_path.end()) {
                             sim::set_error(ERROR_FILE_NOT_FOUND);
                             return nullptr;
                           }
                           auto io = std::make_shared<Io>();
                           io->bridge = it->second;
                           return io;
                         }),
                         true);
  (void)entered;
  return m;
}

Devices::Devices(int count, int present) : count_(count) {
  auto &m = machine();
  const std::string key = "HKLM\\" VMBRIDGE_PARAMETERS_KEY;
  sim::reg::create_key(m.dir(), key);
  // A negative count leaves the registry value unset, so a missing count can be tested.
  if (count >= 0) sim::reg::set_dword(m.dir(), key, VMBRIDGE_DEV_NUMS_VALUE, DWORD(count));
  // If present is negative, every registered device is also present.
  if (present < 0) present = count;
  std::lock_guard<std::mutex> g(g_mu);
  // Device i gets interface_guid_table[i]'s GUID and path_of(i), and these paths replace any
  // earlier entries in g_by_path.
  for (int i = 0; i < present; ++i) {
    bridges.push_back(std::make_unique<FakeBridge>());
    sim::DeviceInterface d;
    d.guid = sim::guid_string(interface_guid_table[i]);
    d.path = path_of(i);
    d.kind = "vmlinkfake";
    sim::add_device_interface(m.dir(), d);
    g_by_path[d.path] = bridges.back().get();
  }
}

Devices::~Devices() {
  auto &m = machine();
  // Removes the key, so the next Devices starts from an unset count.
  sim::reg::delete_tree(m.dir(), "HKLM\\" VMBRIDGE_PARAMETERS_KEY);
  std::lock_guard<std::mutex> g(g_mu);
  for (size_t i = 0; i < bridges.size(); ++i) {
    sim::remove_device_interface(m.dir(), path_of(int(i)));
    g_by_path.erase(path_of(int(i)));
  }
}

size_t event_count() { return Devices::machine().records("eventlog").size(); }

std::vector<sim::json> events_since(size_t from) {
  auto all = Devices::machine().records("eventlog");
  // A `from` beyond the record count is clamped, so the result is empty rather than out of range.
  return std::vector<sim::json>(all.begin() + std::min(from, all.size()), all.end());
}

}  // namespace vmlink_test
