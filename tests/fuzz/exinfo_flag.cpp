// The host's control/zyr/exinfo_flag, whose bits switch the extended reports
// (0: privileged and user time, 2: gateways, 3: packet loss): taken when it
// begins with a digit, as its leading digits capped at 32 bits.
#include <stdint.h>

#include <string>

#include "monitor/service/main_loop.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  LONG mask = 0x5A5A5A5A;
  int taken = ParseExinfoValue(text.c_str(), &mask);
  size_t digits = text.find_first_not_of("0123456789");
  if (digits == std::string::npos) digits = text.size();
  if (digits == 0) {
    FUZZ_CHECK(taken == 0 && mask == 0x5A5A5A5A);
    return 0;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < digits && value <= 0xFFFFFFFFull; ++i) value = value * 10 + uint64_t(text[i] - '0');
  if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  FUZZ_CHECK(taken == 1 && DWORD(mask) == DWORD(value));
  return 0;
}
