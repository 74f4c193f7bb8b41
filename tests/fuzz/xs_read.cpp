// xb_read's handling of the device's reply: the value handed back is the
// reply's payload up to its first NUL, within what arrived and within 1007
// bytes, or NULL when no whole header came.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tests/fuzz/support/fake_device.h"
#include "xenstore/xenbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string reply(reinterpret_cast<const char *>(data), size < XS_MSG_SIZE ? size : XS_MSG_SIZE);
  fuzz::FakeDevice dev({reply});
  char *v = xb_read(dev.handle(), "control/zyr/heartbeat_rate");
  if (reply.size() < sizeof(xsd_sockmsg)) {
    FUZZ_CHECK(v == NULL);
    return 0;
  }
  FUZZ_CHECK(v != NULL);
  size_t n = strlen(v);
  FUZZ_CHECK(n <= XS_MAX_PAYLOAD);
  FUZZ_CHECK(n <= reply.size() - sizeof(xsd_sockmsg));
  FUZZ_CHECK(memcmp(v, reply.data() + sizeof(xsd_sockmsg), n) == 0);
  free(v);
  return 0;
}
