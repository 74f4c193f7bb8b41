// The requester's reading of control/zyr/storage_snapshot_flag: a request is
// "1" or the empty value, nothing else.
#include <stdint.h>

#include <string>

#include "snapshot/requester/snapagent.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.substr(0, value.find('\0'));
  FUZZ_CHECK(is_snapshot_request(value.c_str()) == (value == "1" || value.empty()));
  return 0;
}
