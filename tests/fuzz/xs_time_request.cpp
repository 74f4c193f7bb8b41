// The two time requests and what the monitor makes of their replies: the text
// is the reply's bytes up to the first NUL within 1022, and a text that
// converts gives the number it spells.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/fuzz/support/fake_device.h"
#include "xenstore/xenbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto replies = fuzz::split_messages(data, size);
  fuzz::FakeDevice dev(replies);
  const uint32_t types[] = {XS_SYN_TIME, XS_FREE_TIME};
  for (size_t i = 0; i < 2; ++i) {
    char *text = xb_read_syn_time(dev.handle(), types[i]);
    if (i >= replies.size()) {
      FUZZ_CHECK(text == NULL);
      continue;
    }
    FUZZ_CHECK(text != NULL);
    std::string reply = replies[i].substr(0, 1022);
    FUZZ_CHECK(std::string(text) == reply.substr(0, reply.find('\0')));
    int64_t ns = 0;
    if (xb_parse_time_ns(text, &ns) == 0) {
      FUZZ_CHECK(strtoll(text, NULL, 10) == ns);
    }
    free(text);
  }
  return 0;
}
