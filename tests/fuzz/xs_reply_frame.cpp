// The frame of every XenStore reply: whatever the device delivers, the payload
// handed on ends inside the buffer, inside the reply's len and inside what
// arrived, and no byte of the request left in the buffer shows through.
#include <stdint.h>
#include <string.h>

#include "tests/fuzz/support/fake_device.h"
#include "xenstore/xs_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char buf[XS_MSG_SIZE];
  memset(buf, 'R', sizeof(buf));  // what the request left in the buffer
  size_t got = size < sizeof(buf) ? size : sizeof(buf);
  memcpy(buf, data, got);
  const char *payload = xs_reply_payload(buf, DWORD(got));
  if (got < sizeof(xsd_sockmsg)) {
    FUZZ_CHECK(payload == NULL);
    return 0;
  }
  FUZZ_CHECK(payload == buf + sizeof(xsd_sockmsg));
  xsd_sockmsg hdr;
  memcpy(&hdr, data, sizeof(hdr));
  size_t limit = got - sizeof(xsd_sockmsg);
  if (hdr.len < limit) limit = hdr.len;
  if (limit > XS_MAX_PAYLOAD) limit = XS_MAX_PAYLOAD;
  size_t n = strnlen(payload, XS_PAYLOAD_SIZE);
  FUZZ_CHECK(n <= limit);
  FUZZ_CHECK(memcmp(payload, data + sizeof(xsd_sockmsg), n) == 0);
  return 0;
}
