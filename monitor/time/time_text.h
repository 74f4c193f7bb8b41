// The host's clock texts, read strictly: what the host hands out decides the
// guest's clock, so a text that is not a number in range sets nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The years a clock set from the host's word may show: 2000-01-01 00:00:00
// up to, not including, 2100-01-01 (UTC, seconds since 1970). A reply of "0"
// or of a few digits would otherwise put the guest in 1970.
const int64_t kEarliestClockSeconds = 946684800;
const int64_t kLatestClockSeconds = 4102444800LL;

// A reply of the time requests: nanoseconds as 1 to 20 decimal digits that
// fit 64 bits unsigned, nothing before or after. 1 with *ns set, else 0.
int ParseHostTimeNs(const char *text, uint64_t *ns);
// A time request's reply as the device handed it, `length` bytes: the
// number as ParseHostTimeNs reads it, then nothing but NULs (a terminator,
// padding). Bytes after a NUL are a reply that was not meant as this one.
// 1 with *ns set, else 0.
int ParseHostTimeReply(const char *bytes, size_t length, uint64_t *ns);
// 1 when `seconds` since 1970 fall within the years above, else 0.
int IsPlausibleClock(int64_t seconds);
// The real-time-clock offset (rtc/timeoffset): seconds as an optional sign
// and 1 to 10 decimal digits within a signed 32-bit number, nothing else.
// 1 with *seconds set, else 0.
int ParseRtcOffset(const char *text, int64_t *seconds);
