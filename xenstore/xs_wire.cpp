// Frames and the exchange shared by every request.
#include "xenstore/xs_wire.h"

#include <string.h>

namespace {

const int kRequestSlots = 64;
// The tick count (lowest bit set, so never 0) at which each request in
// flight began; 0 marks a free slot.
volatile LONG g_requestSince[kRequestSlots];

}  // namespace

const GUID GUID_DEVINTERFACE_XENBUS = {0x14CE175A, 0x3EE2, 0x4FAE, {0x92, 0x52, 0x00, 0xDB, 0xD8, 0x4F, 0x01, 0x8E}};

// Example: path "a/b" with value "xyz" gives len 3 + 1 + 3 = 7 and returns 23; as a watch with
// token "demo", len is 3 + 1 + 4 + 1 = 9.
int xs_build_request(char *buf, uint32_t type, const char *path, const char *second, bool second_nul) {
  memset(buf, 0, XS_MSG_SIZE);
  size_t path_len = strlen(path);
  size_t second_len = second ? strlen(second) : 0;
  size_t len = path_len + 1 + second_len + (second && second_nul ? 1 : 0);
  // The cap leaves room in the 1024 bytes for the header, the payload and a closing NUL: 16 + 1007
  // + 1.
  if (len > XS_MAX_PAYLOAD) return -1;
  xsd_sockmsg hdr = {type, 0, 0, static_cast<uint32_t>(len)};
  memcpy(buf, &hdr, sizeof(hdr));
  char *payload = buf + sizeof(hdr);
  memcpy(payload, path, path_len);
  if (second) memcpy(payload + path_len + 1, second, second_len);
  return static_cast<int>(sizeof(hdr) + len);
}

const char *xs_reply_payload(char *buf, DWORD got) {
  if (got < sizeof(xsd_sockmsg)) return NULL;
  if (got > XS_MSG_SIZE) got = XS_MSG_SIZE;
  xsd_sockmsg hdr;
  memcpy(&hdr, buf, sizeof(hdr));
  uint32_t len = hdr.len;
  if (len > XS_MAX_PAYLOAD) len = XS_MAX_PAYLOAD;
  // Example: len 2000 with 1024 bytes read cuts to 1007, NUL at buf[1023]; len 50 with 30 bytes
  // read cuts to 14, NUL at buf[30].
  if (len > got - sizeof(hdr)) len = got - sizeof(hdr);
  buf[sizeof(hdr) + len] = '\0';
  return buf + sizeof(hdr);
}

XsRequestMark::XsRequestMark() : slot_(-1) {
  // The low bit keeps a stamp nonzero when the tick count is 0, so a taken slot never looks free.
  LONG now = static_cast<LONG>(GetTickCount() | 1);
  for (int i = 0; i < kRequestSlots && slot_ < 0; ++i)
    if (InterlockedCompareExchange(&g_requestSince[i], now, 0) == 0) slot_ = i;
}

XsRequestMark::~XsRequestMark() {
  if (slot_ >= 0) InterlockedExchange(&g_requestSince[slot_], 0);
}

int xb_oldest_request_ms(DWORD *ms) {
  int found = 0;
  for (int i = 0; i < kRequestSlots; ++i) {
    // A compare-exchange of 0 with 0 reads the slot atomically without changing it.
    DWORD since = static_cast<DWORD>(InterlockedCompareExchange(&g_requestSince[i], 0, 0));
    if (since == 0) continue;
    // The tick count is read after the stamp, so never before it; the
    // unsigned difference is right across the count's wrap.
    DWORD waited = GetTickCount() - (since & ~1u);
    if (!found || waited > *ms) *ms = waited;
    found = 1;
  }
  return found;
}

int xs_exchange(xenbus_handle h, char *buf, int send_len, const xs_failure_texts &texts) {
  XsRequestMark mark;
  DWORD done = 0;
  if (!WriteFile(h, buf, static_cast<DWORD>(send_len), &done, NULL)) {
    xs_report(texts.write_failed);
    return -1;
  }
  DWORD got = 0;
  if (!ReadFile(h, buf, XS_MSG_SIZE, &got, NULL) || !xs_reply_payload(buf, got)) {
    xs_report(texts.read_failed);
    return -1;
  }
  return 0;
}

void xs_report(const char *text) {
  // A NULL text or a flavour without a reporter stays silent.
  if (text && g_xs_flavour.report) g_xs_flavour.report(text);
}
