// xb_write's handling of the device's reply: any reply with a whole header is
// taken (its content is not examined), anything shorter is a failed read.
#include <stdint.h>

#include "tests/fuzz/support/fake_device.h"
#include "xenstore/xenbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto replies = fuzz::split_messages(data, size);
  bool whole = !replies.empty() && replies[0].size() >= sizeof(xsd_sockmsg);
  fuzz::FakeDevice dev(replies);
  int rc = xb_write(dev.handle(), "control/zyr/heartbeat", "42");
  FUZZ_CHECK(rc == (whole ? 0 : -1));
  FUZZ_CHECK(dev.written().size() == 1);
  FUZZ_CHECK(dev.reads() == 1);
  return 0;
}
