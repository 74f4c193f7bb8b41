// A stand-in for the shared-memory driver inside the test process: devices
// of the machine whose control requests a FakeBridge answers, with two
// pools in the test's own memory, so that the library's side of every
// request can be checked one request at a time.
#pragma once
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sharedmem/include/vmbridge_ioctl.h"
#include "sim/host/machine.h"

namespace vmlink_test {

struct Request {
  DWORD code;
  std::vector<uint8_t> in;
};

struct FakeBridge {
  FakeBridge();
  // The pools as the library sees them: own (tx) and the peer's (rx).
  std::vector<uint8_t> tx, rx;
  ULONG max_size = 64 + 16;  // IOCTL_GET_MAX_SIZE: a 64-byte payload per block
  bool fail_rx_size = false, fail_tx_size = false;
  std::vector<Request> requests;
  std::deque<ULONGLONG> rx_entries;  // IOCTL_RX hands these out; none: time-out
  std::deque<recvFrom_info_t> datagrams;
  size_t next_alloc = 0;
  // Answers a request before the defaults when it returns true; sets *error
  // (0 for success).
  std::function<bool(DWORD code, void *in, DWORD nin, void *out, DWORD nout, DWORD *error)> hook;

  ULONGLONG rx_addr(size_t offset) const { return ULONGLONG(uintptr_t(rx.data() + offset)); }
  // Writes a head and payload into the peer's pool at `offset`.
  void put_rx(size_t offset, int kind, int len, int num, int total, const std::string &payload = "");
  size_t count(DWORD code) const;
  std::vector<Request> of(DWORD code) const;

  BOOL answer(DWORD code, void *in, DWORD nin, void *out, DWORD nout, DWORD *ret);
};

// One machine for the test program, entered once, with `count` devices
// registered (vmbridge_dev_nums) and present; device ordinal i is bridges[i].
class Devices {
 public:
  static sim::host::TempMachine &machine();
  explicit Devices(int count, int present = -1);
  ~Devices();
  std::vector<std::unique_ptr<FakeBridge>> bridges;
  int count_;
};

// Event-log entries and log-file text written since `from` records.
std::vector<sim::json> events_since(size_t from);
size_t event_count();

}  // namespace vmlink_test
