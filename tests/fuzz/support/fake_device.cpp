/*
 * Sets up what the fuzz targets share: a simulated machine entered once, a splitter that turns the
 * input into length-prefixed messages, and a fake device. FakeDevice registers an Io object as a
 * simulated handle, so the client's reads get the chosen replies in order and its writes are kept.
 * The test can then inspect both through written() and reads().
 */
#include "tests/fuzz/support/fake_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/win32/sim_win32.h"
#include "sim/host/machine.h"

namespace fuzz {

void enter_machine() {
  // Removed at a normal exit; a run that breaks leaves it for a look.
  static sim::host::TempMachine vm(sim::json{{"time_scale", 1e9}});
  // The comma expression makes the static initializer call enter() on the first call only.
  static bool entered = (vm.enter(), true);
  (void)entered;
}

std::vector<std::string> split_messages(const uint8_t *data, size_t size) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    // A length past the input's end is cut to what remains; a single trailing byte starts no
    // message.
    if (len > size - at) len = size - at;
    out.emplace_back(reinterpret_cast<const char *>(data + at), len);
    at += len;
  }
  return out;
}

struct FakeDevice::Io : sim::IoObject {
  std::vector<std::string> replies;
  size_t next = 0;
  std::vector<std::string> written;

  BOOL read(void *buf, DWORD n, DWORD *got, OVERLAPPED *) override {
    if (next >= replies.size()) {
      // Counting failed reads too lets reads() show how often the client read past the last reply.
      ++next;
      sim::set_error(ERROR_GEN_FAILURE);
      return FALSE;
    }
    const std::string &m = replies[next++];
    DWORD len = m.size() < n ? DWORD(m.size()) : n;
    memcpy(buf, m.data(), len);
    if (got) *got = len;
    return TRUE;
  }
  BOOL write(const void *buf, DWORD n, DWORD *put, OVERLAPPED *) override {
    written.emplace_back(static_cast<const char *>(buf), n);
    if (put) *put = n;
    return TRUE;
  }
};

FakeDevice::FakeDevice(std::vector<std::string> replies) : io_(std::make_shared<Io>()) {
  enter_machine();
  io_->replies = std::move(replies);
  handle_ = sim::add_handle(io_);
}

FakeDevice::~FakeDevice() { sim::remove_handle(handle_); }

const std::vector<std::string> &FakeDevice::written() const { return io_->written; }
size_t FakeDevice::reads() const { return io_->next; }

void fail(const char *what) {
  fprintf(stderr, "fuzz: invariant broken: %s\n", what);
  abort();
}

}  // namespace fuzz
