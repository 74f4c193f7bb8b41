// xb_write_ack's handling of up to three replies: it confirms exactly when a
// reply's payload, up to its first NUL and within what arrived, is "OK", and
// every attempt sends the same request.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "tests/fuzz/support/fake_device.h"
#include "xenstore/xenbus.h"

namespace {

// The payload text of a reply as the host meant it, or "" without a header.
std::string payload_text(const std::string &reply) {
  size_t got = std::min(reply.size(), size_t(XS_MSG_SIZE));
  if (got < sizeof(xsd_sockmsg)) return std::string();
  xsd_sockmsg hdr;
  memcpy(&hdr, reply.data(), sizeof(hdr));
  size_t len = std::min({size_t(hdr.len), size_t(XS_MAX_PAYLOAD), got - sizeof(xsd_sockmsg)});
  std::string p = reply.substr(sizeof(xsd_sockmsg), len);
  return p.substr(0, p.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto replies = fuzz::split_messages(data, size);
  fuzz::FakeDevice dev(replies);
  int rc = xb_write_ack(dev.handle(), "control/zyr/heartbeat", "7");
  int expected = -1;
  size_t exchanges = 3;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= replies.size()) {  // the read fails: the call ends at once
      exchanges = i + 1;
      break;
    }
    if (payload_text(replies[i]) == "OK") {
      expected = 0;
      exchanges = i + 1;
      break;
    }
  }
  FUZZ_CHECK(rc == expected);
  FUZZ_CHECK(dev.reads() == exchanges);
  FUZZ_CHECK(dev.written().size() == exchanges);
  for (auto &w : dev.written()) FUZZ_CHECK(w == dev.written()[0]);
  return 0;
}
