// The host's time text: accepted only as an optional sign and digits that fit
// a signed 64-bit number, and then read as exactly that number.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/fuzz/support/fake_device.h"
#include "xenstore/xenbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  int64_t ns = 0x5A5A5A5A;
  int rc = xb_parse_time_ns(text.c_str(), &ns);

  size_t digits_at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool form = text.size() > digits_at;
  for (size_t i = digits_at; form && i < text.size(); ++i) form = isdigit(static_cast<unsigned char>(text[i])) != 0;
  errno = 0;
  long long expected = form ? strtoll(text.c_str(), NULL, 10) : 0;
  bool fits = form && errno == 0;

  FUZZ_CHECK(rc == (fits ? 0 : -1));
  if (fits) FUZZ_CHECK(ns == expected);
  else FUZZ_CHECK(ns == 0x5A5A5A5A);
  return 0;
}
