// What the fuzz targets share: a simulated machine to run in, and a device
// handle that answers every read with the next message the fuzzer chose.
#pragma once
#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace fuzz {

// Enters, once per process, a simulated machine whose clock runs so fast
// that the client's pauses cost nothing.
void enter_machine();

// The input cut into messages: each is a 2-byte little-endian length and that
// many bytes (fewer where the input ends first).
std::vector<std::string> split_messages(const uint8_t *data, size_t size);

// A device handle for the XenStore client. Reads deliver the messages in
// order, each cut to the read's buffer as a message-mode device does; a read
// after the last message fails. Writes succeed and are kept.
class FakeDevice {
 public:
  explicit FakeDevice(std::vector<std::string> replies);
  ~FakeDevice();
  FakeDevice(const FakeDevice &) = delete;
  FakeDevice &operator=(const FakeDevice &) = delete;

  HANDLE handle() const { return handle_; }
  const std::vector<std::string> &written() const;
  size_t reads() const;  // reads served, failed ones included

 private:
  struct Io;
  std::shared_ptr<Io> io_;
  HANDLE handle_;
};

// Stops the process the way a sanitizer finding does, so that the fuzzer keeps
// the input: an invariant of the parser under test does not hold.
[[noreturn]] void fail(const char *what);

}  // namespace fuzz

#define FUZZ_CHECK(cond)                        \
  do {                                          \
    if (!(cond)) ::fuzz::fail(#cond);           \
  } while (0)
