// A watch's registration reply and the events that follow it: each event
// hands on the fired path, NUL-terminated inside the caller's 1024-byte
// buffer, taken from the payload of what arrived.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tests/fuzz/support/fake_device.h"
#include "xenstore/xenbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto messages = fuzz::split_messages(data, size);
  fuzz::FakeDevice dev(messages);
  int rc = xb_watch(dev.handle(), "control/zyr/heartbeat_rate", "0");
  bool whole = !messages.empty() && messages[0].size() >= sizeof(xsd_sockmsg);
  FUZZ_CHECK(rc == (whole ? 0 : -1));
  // The caller's buffer, exactly its size, so that a write past it is caught.
  std::vector<char> event(XS_MSG_SIZE);
  for (size_t i = 1; i <= messages.size(); ++i) {
    memset(event.data(), 'E', event.size());
    rc = xb_wait_event(dev.handle(), event.data());
    if (i == messages.size()) {
      FUZZ_CHECK(rc == -1);  // nothing more arrives: the read fails
      break;
    }
    const std::string &m = messages[i];
    size_t got = m.size() < XS_MSG_SIZE ? m.size() : XS_MSG_SIZE;
    if (got < sizeof(xsd_sockmsg)) {
      FUZZ_CHECK(rc == -1);
      continue;
    }
    FUZZ_CHECK(rc == 0);
    const char *end = static_cast<const char *>(memchr(event.data(), 0, event.size()));
    FUZZ_CHECK(end != NULL);
    size_t n = size_t(end - event.data());
    FUZZ_CHECK(n <= got - sizeof(xsd_sockmsg));
    FUZZ_CHECK(memcmp(event.data(), m.data() + sizeof(xsd_sockmsg), n) == 0);
  }
  return 0;
}
