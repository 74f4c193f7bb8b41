// Read, write, watch and wait: the requests every build carries.
#include <stdlib.h>
#include <string.h>

#include "xenstore/xs_wire.h"

// strlen is bounded because xs_reply_payload has put a NUL after the payload inside the buffer.
static char *copy_payload(const char *payload) {
  size_t n = strlen(payload) + 1;
  char *out = static_cast<char *>(malloc(n));
  if (!out) return NULL;
  memcpy(out, payload, n);
  return out;
}

int xb_watch(xenbus_handle h, const char *path, const char *token) {
  char buf[XS_MSG_SIZE];
  if (h == INVALID_HANDLE_VALUE) return -1;
  // The token's NUL is counted and sent, unlike a written value's.
  int n = xs_build_request(buf, XS_WATCH, path, token, true);
  if (n < 0 || xs_exchange(h, buf, n, g_xs_flavour.watch) != 0) return -1;
  Sleep(5);
  return 0;
}

int xb_wait_event(xenbus_handle h, char *event) {
  char buf[XS_MSG_SIZE];
  memset(buf, 0, sizeof(buf));
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  const char *path = NULL;
  // A message without a whole header counts as a failed read; its payload begins with the fired
  // key's path.
  if (!ReadFile(h, buf, sizeof(buf), &got, NULL) || !(path = xs_reply_payload(buf, got))) {
    xs_report(g_xs_flavour.wait.read_failed);
    return -1;
  }
  // At most 1023 bytes and a NUL, which fits the caller's XS_MSG_SIZE buffer.
  size_t n = strnlen(path, XS_MSG_SIZE - 1);
  memcpy(event, path, n);
  event[n] = '\0';
  return 0;
}

char *xb_read(xenbus_handle h, const char *path) {
  char buf[XS_MSG_SIZE];
  if (h == INVALID_HANDLE_VALUE) return NULL;
  int n = xs_build_request(buf, XS_READ, path, NULL, false);
  if (n < 0 || xs_exchange(h, buf, n, g_xs_flavour.read) != 0) return NULL;
  // The reply has overwritten the request in buf; its payload follows the 16-byte header.
  return copy_payload(buf + sizeof(xsd_sockmsg));
}

int xb_write(xenbus_handle h, const char *path, const char *value) {
  char buf[XS_MSG_SIZE];
  if (h == INVALID_HANDLE_VALUE) return -1;
  int n = xs_build_request(buf, XS_WRITE, path, value, false);
  if (n < 0 || xs_exchange(h, buf, n, g_xs_flavour.write) != 0) return -1;
  return 0;
}
