// Host texts and counters the monitor parses: the heartbeat rate and
// counter, the extended-report switches, the report tick.
#include <windows.h>

#include "monitor/service/heartbeat.h"
#include "monitor/service/main_loop.h"
#include "monitor/service/self_monitoring.h"
#include "monitor/service/timing_monitor.h"
#include <gtest/gtest.h>

namespace {

// Only plain decimal digits from 0 to 3600 are accepted, and leading zeros are allowed, so "0005"
// gives 5. "ENOENT" counts as 0. On rejection the output keeps its old value, checked here against
// 12345. A null text is rejected.
TEST(HeartbeatRate, StrictParse) {
  struct Case {
    const char *text;
    int ok;
    DWORD seconds;
  } cases[] = {
      {"5", 1, 5},       {"0", 1, 0},          {"ENOENT", 1, 0},   {"3600", 1, 3600}, {"0005", 1, 5},
      {"3601", 0, 0},    {"-5", 0, 0},         {"+5", 0, 0},       {"", 0, 0},        {"5s", 0, 0},
      {" 5", 0, 0},      {"abc", 0, 0},        {"4294967301", 0, 0}, {"99999999999999999999", 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    DWORD seconds = 12345;
    EXPECT_EQ(parse_heartbeat_rate(c.text, &seconds), c.ok);
    if (c.ok) EXPECT_EQ(seconds, c.seconds);
    else EXPECT_EQ(seconds, 12345u);
  }
  DWORD s;
  EXPECT_EQ(parse_heartbeat_rate(nullptr, &s), 0);
}

// The counter adds one and wraps from 9999 to 1, never to 0. Negative values simply count up, so
// -3 becomes -2.
TEST(HeartbeatCounter, CountsAndWraps) {
  struct Case {
    LONG current, next;
  } cases[] = {{0, 1}, {1, 2}, {9998, 9999}, {9999, 1}, {-3, -2}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(NextHeartbeatCount(c.current), c.next);
  }
}

// ParseExinfoValue takes the leading number of any text that starts with a digit. "12x" gives 12,
// and "99999999999" gives 0xFFFFFFFF. ParseDisableExinfoValue accepts only some of those numbers:
// 0, 1, 10 and 12 pass, while 2, 9 and the oversized number do not. Failures leave -7 untouched.
TEST(ExtendedReportSwitches, LeadingNumberOfAQualifyingText) {
  struct Case {
    const char *text;
    int exinfo_ok;
    LONG exinfo;
    int disable_ok;
    LONG disable;
  } cases[] = {
      {"9", 1, 9, 0, 0},   {"abc", 0, 0, 0, 0}, {"12x", 1, 12, 1, 12}, {"2", 1, 2, 0, 0},
      {"1", 1, 1, 1, 1},   {"10", 1, 10, 1, 10}, {"0", 1, 0, 1, 0},   {"", 0, 0, 0, 0},
      {"ENOENT", 0, 0, 0, 0}, {"99999999999", 1, LONG(0xFFFFFFFF), 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    LONG v = -7;
    EXPECT_EQ(ParseExinfoValue(c.text, &v), c.exinfo_ok);
    EXPECT_EQ(v, c.exinfo_ok ? c.exinfo : -7);
    v = -7;
    EXPECT_EQ(ParseDisableExinfoValue(c.text, &v), c.disable_ok);
    EXPECT_EQ(v, c.disable_ok ? c.disable : -7);
  }
}

// Ticks 6 and 12 are due. The counter restarts after each due tick, so it stands at 1 after the
// thirteenth call.
TEST(ReportTick, ThirtySecondReportsOnEverySixthTick) {
  LONG tick = 0;
  std::vector<int> due;
  for (int i = 1; i <= 13; ++i)
    if (NextReportTick(&tick)) due.push_back(i);
  EXPECT_EQ(due, (std::vector<int>{6, 12}));
  EXPECT_EQ(tick, 1);
}

// Beyond 512 handles, or a working set beyond 300 MiB (314572800 bytes), counts as exceeding.
// Readings of zero do not.
TEST(SelfMonitoring, Thresholds) {
  struct Case {
    const char *name;
    DWORD handles;
    SIZE_T working_set;
    int exceeds;
  } cases[] = {
      {"512 handles", 512, 1000, 0},
      {"513 handles", 513, 1000, 1},
      {"300 MiB", 10, 314572800, 0},
      {"300 MiB and a byte", 10, 314572801, 1},
      {"unreadable figures", 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResourcesExceedThreshold(c.handles, c.working_set), c.exceeds);
  }
}

}  // namespace
