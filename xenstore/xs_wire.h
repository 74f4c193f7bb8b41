// The frame of a XenStore exchange: building a request into the one 1024-byte
// buffer and taking the payload out of a reply.
#pragma once
#include "xenstore/xs_flavour.h"

// Fills buf (XS_MSG_SIZE bytes, zeroed first) with a request: header, path,
// NUL, and the second string (a token or a value) if any; the token's NUL
// counts when second_nul is set. Returns the bytes to send (16 + len), or -1
// when len would exceed XS_MAX_PAYLOAD (nothing is built then).
int xs_build_request(char *buf, uint32_t type, const char *path, const char *second, bool second_nul);

// Checks a reply of `got` bytes in buf and terminates its payload: len is cut
// to XS_MAX_PAYLOAD and to what actually arrived, so no byte of the request
// that was in the buffer before can show through. Returns the payload (at
// buf + 16), or NULL when not even a whole header arrived.
const char *xs_reply_payload(char *buf, DWORD got);

// One request and the read of its reply into buf. The flavour reports a
// failed write or read with texts. 0 or -1.
int xs_exchange(xenbus_handle h, char *buf, int send_len, const xs_failure_texts &texts);

// Marks one request in flight, from its device write to the read of its
// reply, for xb_oldest_request_ms. A request beyond the table's room (more
// threads in requests at once than any program has) goes unmarked.
class XsRequestMark {
 public:
  XsRequestMark();
  ~XsRequestMark();
  XsRequestMark(const XsRequestMark &) = delete;
  XsRequestMark &operator=(const XsRequestMark &) = delete;

 private:
  int slot_;
};
