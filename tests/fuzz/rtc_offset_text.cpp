// The real-time clock's offset under the VM's path: taken only as an optional
// sign and 1 to 10 digits within a signed 32-bit number, against a reading of
// that rule by the standard library.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "monitor/time/time_text.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  int64_t seconds = 0x5A5A5A5A5A5A;
  int taken = ParseRtcOffset(text.c_str(), &seconds);

  std::string body = !text.empty() && (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  bool digits = !body.empty() && body.size() <= 10 && body.find_first_not_of("0123456789") == std::string::npos;
  long long value = digits ? strtoll(text.c_str(), nullptr, 10) : 0;
  if (digits && value >= INT32_MIN && value <= INT32_MAX) {
    FUZZ_CHECK(taken == 1 && seconds == value);
  } else {
    FUZZ_CHECK(taken == 0 && seconds == 0x5A5A5A5A5A5A);
  }
  return 0;
}
