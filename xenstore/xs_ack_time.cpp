// The acknowledged write and the private time requests (monitor builds).
#include <stdlib.h>
#include <string.h>

#include "xenstore/xs_wire.h"

static const int kAckAttempts = 3;
static const DWORD kAckPauseMs = 300;
static const DWORD kTimeTextMax = 1022;

int xb_write_ack(xenbus_handle h, const char *path, const char *value) {
  char request[XS_MSG_SIZE];
  char reply[XS_MSG_SIZE];
  char answer[XS_MSG_SIZE];
  memset(answer, 0, sizeof(answer));
  if (h == INVALID_HANDLE_VALUE) return -1;
  int n = xs_build_request(request, XS_WRITE_ACK, path, value, false);
  if (n < 0) return -1;
  XsRequestMark mark;
  for (int attempt = 0; attempt < kAckAttempts; ++attempt) {
    DWORD done = 0, got = 0;
    if (!WriteFile(h, request, static_cast<DWORD>(n), &done, NULL)) return -1;
    memset(reply, 0, sizeof(reply));
    if (!ReadFile(h, reply, sizeof(reply), &got, NULL)) return -1;
    // A reply without a whole header confirms nothing; it counts as an attempt.
    const char *payload = xs_reply_payload(reply, got);
    if (payload) {
      size_t len = strnlen(payload, XS_PAYLOAD_SIZE - 1);
      memcpy(answer, payload, len);
      answer[len] = '\0';
      if (strcmp(answer, "OK") == 0) return 0;
    }
    memset(answer, 0, sizeof(answer));
    Sleep(kAckPauseMs);
  }
  return -1;
}

char *xb_read_syn_time_reply(xenbus_handle h, uint32_t type, size_t *length) {
  char buf[XS_MSG_SIZE];
  memset(buf, 0, sizeof(buf));
  if (length) *length = 0;
  if (h == INVALID_HANDLE_VALUE) return NULL;
  int n = xs_build_request(buf, type, "XEN_SYN_TIME", NULL, false);
  XsRequestMark mark;
  DWORD done = 0, got = 0;
  if (!WriteFile(h, buf, static_cast<DWORD>(n), &done, NULL)) {
    xb_log_error("WriteFile failed");
    return NULL;
  }
  // The reply is bare text; the request's bytes behind what arrived must not
  // count, so the buffer is cleared first and the reply ends at what was read.
  memset(buf, 0, sizeof(buf));
  if (!ReadFile(h, buf, sizeof(buf), &got, NULL)) {
    xb_log_error("read failed");
    return NULL;
  }
  size_t len = got < kTimeTextMax ? got : kTimeTextMax;
  char *ret = static_cast<char *>(malloc(len + 1));
  if (!ret) {
    xb_log_error("ret is NULL");
    return NULL;
  }
  memset_s(ret, len + 1, 0, len + 1);
  memcpy(ret, buf, len);
  if (length) *length = len;
  return ret;
}

char *xb_read_syn_time(xenbus_handle h, uint32_t type) {
  // The text ends at the reply's first NUL, which the reply's copy holds.
  return xb_read_syn_time_reply(h, type, NULL);
}

int xb_parse_time_ns(const char *text, int64_t *ns) {
  if (!text || !ns) return -1;
  const char *p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return -1;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    uint64_t d = uint64_t(*p - '0');
    if (v > (limit - d) / 10) return -1;
    v = v * 10 + d;
  }
  *ns = negative ? int64_t(0 - v) : int64_t(v);
  return 0;
}
