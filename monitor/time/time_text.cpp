/*
 * Parsers for the host's clock texts, each all-or-nothing: a stray character, a misplaced sign, an
 * overflow or too many digits gives 0 and leaves the output untouched. ParseHostTimeReply trims
 * the device's NUL padding into a bounded copy and passes it to ParseHostTimeNs. IsPlausibleClock
 * then bounds the result.
 */
#include "monitor/time/time_text.h"

#include <string.h>

int ParseHostTimeNs(const char *text, uint64_t *ns) {
  if (!text || !ns || *text == '\0') return 0;
  uint64_t value = 0;
  int digits = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 20) return 0;
    uint64_t d = uint64_t(*p - '0');
    // Tests value * 10 + d <= UINT64_MAX without overflowing. With value
    // 1,844,674,407,370,955,161, a digit 6 is refused, and a digit 5 is accepted, giving exactly
    // UINT64_MAX.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  *ns = value;
  return 1;
}

int ParseHostTimeReply(const char *bytes, size_t length, uint64_t *ns) {
  if (!bytes || !ns) return 0;
  size_t text = 0;
  while (text < length && bytes[text] != '\0') ++text;
  for (size_t i = text; i < length; ++i)
    if (bytes[i] != '\0') return 0;
  char digits[21];
  // Twenty digits plus a NUL fit in 21 bytes.
  if (text == 0 || text >= sizeof(digits)) return 0;
  memcpy(digits, bytes, text);
  digits[text] = '\0';
  return ParseHostTimeNs(digits, ns);
}

int IsPlausibleClock(int64_t seconds) { return seconds >= kEarliestClockSeconds && seconds < kLatestClockSeconds; }

int ParseRtcOffset(const char *text, int64_t *seconds) {
  if (!text || !seconds) return 0;
  const char *p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return 0;
  int64_t value = 0;
  int digits = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 10) return 0;
    // Ten digits keep value below 10^10, so the int64 cannot overflow before the range check.
    value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  // "-2147483648" is accepted; "2147483648" is refused.
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  *seconds = value;
  return 1;
}
