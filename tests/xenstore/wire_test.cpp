// Framing, the bounded fill and the time-text parse: pure functions.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "xenstore/xenbus.h"
#include "xenstore/xs_wire.h"

namespace {

TEST(Frame, RequestSizesAndBounds) {
  // Each expected size is the 16-byte header plus the payload. A read of "control/shutdown" sends
  // its 16 characters and a NUL, 33 in all. A write sends the path's NUL but not the value's:
  // 16+4+3. The limit rows put the largest accepted payload at 1007 bytes (500+1+506), 1023 in
  // all.
  struct Case {
    const char *name;
    uint32_t type;
    std::string path, second;
    bool second_nul;
    int expected;  // bytes to send, or -1
  } cases[] = {
      {"read", XS_READ, "control/shutdown", "", false, 16 + 17},
      {"write sends no NUL after the value", XS_WRITE, "a/b", "xyz", false, 16 + 4 + 3},
      {"watch counts the token's NUL", XS_WATCH, "a", "tok", true, 16 + 2 + 4},
      {"1007 payload bytes fit", XS_WRITE, std::string(500, 'p'), std::string(506, 'v'), false, 1023},
      {"1008 payload bytes do not", XS_WRITE, std::string(500, 'p'), std::string(507, 'v'), false, -1},
      {"watch on a 1000-byte path with a 6-byte token", XS_WATCH, std::string(1000, 'p'), "token6", true, -1},
      {"read of a 1006-byte path", XS_READ, std::string(1006, 'p'), "", false, 1023},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[XS_MSG_SIZE];
    // The 0x5A fill makes any byte the builder leaves unwritten fail the trailing-zero check
    // below.
    memset(buf, 0x5A, sizeof(buf));
    // An empty second string is passed as null, so a read carries the path alone.
    int n = xs_build_request(buf, c.type, c.path.c_str(), c.second.empty() ? nullptr : c.second.c_str(), c.second_nul);
    ASSERT_EQ(n, c.expected);
    if (n < 0) continue;
    xsd_sockmsg hdr;
    memcpy(&hdr, buf, sizeof(hdr));
    EXPECT_EQ(hdr.type, c.type);
    EXPECT_EQ(hdr.req_id, 0u);
    EXPECT_EQ(hdr.tx_id, 0u);
    // The header's len counts the payload only, never the 16 header bytes.
    EXPECT_EQ(int(hdr.len) + 16, n);
    EXPECT_EQ(std::string(buf + 16), c.path);
    // Everything behind the frame is zero: the buffer was cleared first.
    for (int i = n; i < XS_MSG_SIZE; ++i) ASSERT_EQ(buf[i], 0) << "offset " << i;
  }
}

TEST(Frame, ReplyPayloadIsCutToWhatArrived) {
  struct Case {
    const char *name;
    uint32_t claimed_len;
    std::string payload;  // bytes that arrived behind the header
    DWORD header_bytes;   // 16, or fewer for a short reply
    std::optional<std::string> expected;  // nothing: no whole header
  } cases[] = {
      {"exact", 3, "abc", 16, "abc"},
      {"len claims more than arrived", 50, "0123456789", 16, "0123456789"},
      {"len above 1007 is cut", 5000, std::string(1008, 'x'), 16, std::string(1007, 'x')},
      {"embedded NUL ends the text", 5, std::string("ab\0cd", 5), 16, "ab"},
      {"short header", 3, "", 10, std::nullopt},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[XS_MSG_SIZE];
    // Stale request bytes fill the buffer, as they do after a request.
    memset(buf, 'R', sizeof(buf));
    xsd_sockmsg hdr = {2, 0, 0, c.claimed_len};
    memcpy(buf, &hdr, sizeof(hdr));
    // The copy is capped at what fits behind the header in one message buffer, so the 1008-byte
    // payload arrives as 1007 bytes.
    size_t n = std::min(c.payload.size(), size_t(XS_MSG_SIZE - 16));
    memcpy(buf + 16, c.payload.data(), n);
    // A short reply reports fewer than 16 bytes received. Otherwise the count is the header plus
    // the copied payload: "len claims more than arrived" gives 26, so the text is cut at 10 bytes
    // despite len 50.
    DWORD got = c.header_bytes < 16 ? c.header_bytes : DWORD(16 + n);
    const char *p = xs_reply_payload(buf, got);
    // No expected text means fewer than 16 bytes arrived, and the reply must give null rather than
    // read the stale 'R' bytes.
    if (!c.expected) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), *c.expected);
  }
}

// The 0x80000000 and 0xFFFFFFFF sizes are rejected with nothing written, as sizes that are
// negative when read as a 32-bit int. With a null destination and size 0, the size check comes
// first, giving 34 rather than 22.
TEST(MemsetS, Table) {
  struct Case {
    const char *name;
    bool null_dest;
    size_t destsz, count;
    int expected;
    size_t filled;
  } cases[] = {
      {"count within the buffer", false, 10, 4, 0, 4},
      {"count equal to the size", false, 10, 10, 0, 10},
      {"count above the size fills the buffer", false, 10, 12, 34, 10},
      {"size 0", false, 0, 0, 34, 0},
      {"null destination", true, 10, 5, 22, 0},
      {"null destination with size 0: size first", true, 0, 5, 34, 0},
      {"size 0x7FFFFFFF is accepted", false, 0x7FFFFFFF, 3, 0, 3},
      {"size 0x80000000 (negative as a 32-bit int)", false, 0x80000000u, 3, 34, 0},
      {"size 0xFFFFFFFF (-1 as a 32-bit int)", false, 0xFFFFFFFFu, 3, 34, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buf[16];
    memset(buf, 0x11, sizeof(buf));
    EXPECT_EQ(memset_s(c.null_dest ? nullptr : buf, c.destsz, 0xAB, c.count), c.expected);
    // Bytes past the reported fill keep 0x11. For count 12 on size 10, only the first 10 bytes
    // change although 34 is returned.
    for (size_t i = 0; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], i < c.filled ? 0xAB : 0x11) << "byte " << i;
  }
}

// Only an optional sign followed by decimal digits is accepted, with no spaces and within int64
// range; one past INT64_MAX fails.
TEST(TimeText, StrictParse) {
  struct Case {
    const char *text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"1734160000000000000", true, 1734160000000000000LL},
      {"0", true, 0},
      {"-5", true, -5},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"0x10", false, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // v starts at 42 so that a successful parse is seen to overwrite it; failing rows leave v
    // unchecked.
    int64_t v = 42;
    EXPECT_EQ(xb_parse_time_ns(c.text, &v), c.ok ? 0 : -1);
    if (c.ok) EXPECT_EQ(v, c.value);
  }
  int64_t v;
  EXPECT_EQ(xb_parse_time_ns(nullptr, &v), -1);
}

}  // namespace
