// The host's clock texts, read strictly: what the host hands out decides the
// guest's clock, so a text that is not a number in range sets nothing.
#pragma once
#include <stdint.h>

// A reply of the time requests: nanoseconds as 1 to 20 decimal digits that
// fit 64 bits unsigned, nothing before or after. 1 with *ns set, else 0.
int ParseHostTimeNs(const char *text, uint64_t *ns);
// The real-time-clock offset (rtc/timeoffset): seconds as an optional sign
// and 1 to 10 decimal digits within a signed 32-bit number, nothing else.
// 1 with *seconds set, else 0.
int ParseRtcOffset(const char *text, int64_t *seconds);
