// The host's control/zyr/heartbeat_rate: taken only as "ENOENT" (stop) or a
// whole number of 0 to 3600 seconds written with 1 to 4 digits.
#include <stdint.h>

#include <string>

#include "monitor/service/heartbeat.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  DWORD seconds = 0xA5A5A5A5;
  int taken = parse_heartbeat_rate(text.c_str(), &seconds);

  bool digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  unsigned long value = digits ? std::stoul(text) : 0;
  if (text == "ENOENT") {
    FUZZ_CHECK(taken == 1 && seconds == 0);
  } else if (digits && value <= kHeartbeatRateMax) {
    FUZZ_CHECK(taken == 1 && seconds == value);
  } else {
    FUZZ_CHECK(taken == 0 && seconds == 0xA5A5A5A5);
  }
  return 0;
}
