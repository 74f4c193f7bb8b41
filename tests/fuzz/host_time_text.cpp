// The host's answers to the time requests: taken only as 1 to 20 digits that
// fit 64 bits, against a reading of that rule by the standard library; the
// whole reply only when nothing but NULs follows its first NUL.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "monitor/time/time_text.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string reply(reinterpret_cast<const char *>(data), size);
  std::string text = reply.substr(0, reply.find('\0'));
  uint64_t ns = 0xA5A5A5A5A5A5A5A5ULL;
  int taken = ParseHostTimeNs(text.c_str(), &ns);

  bool digits = !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
  errno = 0;
  unsigned long long value = digits ? strtoull(text.c_str(), nullptr, 10) : 0;
  if (digits && errno != ERANGE) {
    FUZZ_CHECK(taken == 1 && ns == value);
  } else {
    FUZZ_CHECK(taken == 0 && ns == 0xA5A5A5A5A5A5A5A5ULL);
  }

  uint64_t whole = 0xA5A5A5A5A5A5A5A5ULL;
  int reply_taken = ParseHostTimeReply(reply.data(), reply.size(), &whole);
  bool only_nuls_after = reply.find_first_not_of('\0', text.size()) == std::string::npos;
  FUZZ_CHECK(reply_taken == (taken && only_nuls_after ? 1 : 0));
  FUZZ_CHECK(whole == (reply_taken ? ns : 0xA5A5A5A5A5A5A5A5ULL));
  return 0;
}
