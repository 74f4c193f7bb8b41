// The guest clock: the calendar conversion, the host's texts, the sync
// threshold, the free-running step, the zone report and the one-time setting
// at start-up and after a restore, in-process against the machine's clock.
#include <windows.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "monitor/time/clock_setting.h"
#include "monitor/time/clock_threads.h"
#include "monitor/time/time_text.h"
#include "in_process.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

const char kZoneKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
const char kSetTimeKey[] = "HKLM\\SYSTEM\\Setup\\QuarnexPV\\SetTime";
const char kCutOverKey[] = "HKLM\\SYSTEM\\Setup\\QuarnexPV\\CutOverFlag";

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(ClockCalendar, SecondsToCalendarFields) {
  struct Case {
    uint64_t seconds;
    CalendarTime expected;  // second, minute, hour, day, month, year, weekday, yearday, daylight
  } cases[] = {
      {0, {0, 0, 0, 1, 0, 70, 4, 0, -1}},
      {86399, {59, 59, 23, 1, 0, 70, 4, 0, -1}},
      {951782400, {0, 0, 0, 29, 1, 100, 2, 59, -1}},    // 2000 is a leap year
      {4107542400ULL, {0, 0, 0, 1, 2, 200, 1, 59, -1}},  // 2100 is not
      {1893456000, {0, 0, 0, 1, 0, 130, 2, 0, -1}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    CalendarTime tm;
    ConvertSecondsToTm(c.seconds, &tm);
    EXPECT_EQ(memcmp(&tm, &c.expected, sizeof(tm)), 0)
        << tm.year << "-" << tm.month << "-" << tm.day << " " << tm.hour << ":" << tm.minute << ":" << tm.second
        << " wd " << tm.weekday << " yd " << tm.yearday;
  }
  // Against the C library's UTC calendar, up to the largest host time.
  const uint64_t last = UINT64_MAX / 1000000000ULL;
  for (uint64_t s = 0; s <= last; s += 7777777 + s / 3) {
    CalendarTime tm;
    ConvertSecondsToTm(s, &tm);
    time_t t = time_t(s);
    struct tm ref;
    ASSERT_TRUE(gmtime_r(&t, &ref));
    ASSERT_EQ(std::vector<int>({tm.second, tm.minute, tm.hour, tm.day, tm.month, tm.year, tm.weekday, tm.yearday}),
              std::vector<int>({ref.tm_sec, ref.tm_min, ref.tm_hour, ref.tm_mday, ref.tm_mon, ref.tm_year,
                                ref.tm_wday, ref.tm_yday}))
        << s;
  }
}

TEST(ClockTexts, HostTimeIsDigitsOnlyWithin64Bits) {
  struct Case {
    const char *text;
    bool ok;
    uint64_t ns;
  } cases[] = {
      {"0", true, 0},
      {"1000000000", true, 1000000000},
      {"1893456000123000000", true, 1893456000123000000ULL},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"000000000000000000001", false, 0},  // 21 digits
      {"", false, 0},
      {"abc", false, 0},  // would read as 1970-01-01
      {"12abc", false, 0},
      {" 12", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"ENOENT", false, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t ns = 77;
    EXPECT_EQ(ParseHostTimeNs(c.text, &ns), c.ok ? 1 : 0);
    EXPECT_EQ(ns, c.ok ? c.ns : 77u);
  }
  EXPECT_EQ(ParseHostTimeNs(nullptr, nullptr), 0);
}

TEST(ClockTexts, HostTimeReplyIsTheNumberAndNothingButNULsAfterIt) {
  struct Case {
    const char *name;
    std::string bytes;
    bool ok;
    uint64_t ns;
  } cases[] = {
      {"digits alone", "1893456000123456789", true, 1893456000123456789ULL},
      {"digits and their NUL", std::string("42\0", 3), true, 42},
      {"NUL padding", std::string("42\0\0\0\0", 6), true, 42},
      {"junk after the NUL", std::string("12\0junk", 7), false, 0},
      {"a second number after the NUL", std::string("1893456000123456789\0" "1", 21), false, 0},
      {"a NUL first", std::string("\0" "12", 3), false, 0},
      {"nothing", "", false, 0},
      {"not a number", "12x", false, 0},
      {"21 digits", std::string(21, '1'), false, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t ns = 77;
    EXPECT_EQ(ParseHostTimeReply(c.bytes.data(), c.bytes.size(), &ns), c.ok ? 1 : 0);
    EXPECT_EQ(ns, c.ok ? c.ns : 77u);
  }
}

TEST(ClockTexts, APlausibleClockLiesIn2000To2099) {
  struct Case {
    int64_t seconds;
    int plausible;
  } cases[] = {{0, 0}, {946684799, 0}, {946684800, 1}, {1893456000, 1}, {4102444799LL, 1}, {4102444800LL, 0},
               {-1, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(IsPlausibleClock(c.seconds), c.plausible);
  }
}

TEST(ClockTexts, RtcOffsetIsASigned32BitNumber) {
  struct Case {
    const char *text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"0", true, 0},           {"-3600", true, -3600},          {"+60", true, 60},
      {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"99999999999", false, 0},      {"", false, 0},
      {"-", false, 0},           {"1.5", false, 0},              {" 1", false, 0},
      {"1 ", false, 0},          {"ENOENT", false, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    int64_t s = 77;
    EXPECT_EQ(ParseRtcOffset(c.text, &s), c.ok ? 1 : 0);
    EXPECT_EQ(s, c.ok ? c.seconds : 77);
  }
}

TEST(ClockSync, MoreThanOneSecondApartIsSet) {
  struct Case {
    LONGLONG diff;
    int set;
  } cases[] = {{0, 0}, {10000000, 0}, {-10000000, 0}, {10000001, 1}, {-10000001, 1}, {864000000000LL, 1}};
  const LONGLONG base = 130000000000000000LL;
  for (auto &c : cases) {
    SCOPED_TRACE(c.diff);
    EXPECT_EQ(TimesDifferMoreThanASecond(base + c.diff, base), c.set);
  }
}

class Clock : public InProcess {
 protected:
  // The guest's UTC clock in whole seconds since 1970.
  int64_t now() { return int64_t((sim::system_filetime() - 116444736000000000ULL) / 10000000ULL); }
  std::vector<sim::json> sets() { return vm->records("time_set"); }
};

TEST_F(Clock, SyncTakesTheHostTimeOnlyFromANumberOfAPlausibleYear) {
  struct Case {
    std::string reply;
    int64_t unix_ms;  // -1: nothing set
    const char *message = nullptr;
  } cases[] = {
      {"1893456000123456789", 1893456000123},
      {std::string("1893456000123456789\0", 20), 1893456000123},
      {"abc", -1},
      {"1893456000123456789x", -1},
      {"", -1},
      // Each would put the guest in 1970.
      {"0", -1, "do_syn_time: The host time 0 ns is not within 2000 to 2099; not set."},
      {"12", -1},
      {std::string("12\0junk", 7), -1},
      {std::string("1893456000123456789\0junk", 24), -1},
      {"946684799999999999", -1},
      {"946684800000000000", 946684800000},
      {"4102444799999999999", 4102444799999},
      {"4102444800000000000", -1,
       "do_syn_time: The host time 4102444800000000000 ns is not within 2000 to 2099; not set."},
      {"18446744073709551615", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reply);
    boot();
    store->set_time_reply(XS_SYN_TIME, bytes(c.reply));
    EXPECT_EQ(SyncTimeOnce(h), c.unix_ms >= 0 ? 1 : 0);
    auto s = sets();
    ASSERT_EQ(s.size(), c.unix_ms >= 0 ? 1u : 0u);
    if (c.unix_ms >= 0) {
      EXPECT_EQ(s[0]["how"], "system");
      EXPECT_EQ(s[0]["unix_ms"], c.unix_ms);
      EXPECT_TRUE(logged(*vm, "do_syn_time: do_syn_time OK."));
    }
    if (c.message) EXPECT_TRUE(logged(*vm, c.message));
    TearDown();
  }
}

TEST_F(Clock, SyncLeavesAClockWithinASecondAlone) {
  boot({{"time_scale", 1}});
  // The host's own clock: the guest has not moved from it.
  EXPECT_EQ(SyncTimeOnce(h), 0);
  EXPECT_TRUE(sets().empty());
}

TEST_F(Clock, FreeModeMovesTheLocalClockByWholeSecondsFromOneSecondOn) {
  struct Case {
    std::string reply;
    int64_t step;  // seconds; -1: nothing set
    const char *message;
  } cases[] = {
      {"999999999", -1, nullptr},
      {"1000000000", 1, "do_free_time: SetLocalTime OK."},
      {"3600999999999", 3600, "do_free_time: SetLocalTime OK."},
      {"12abc", -1, "do_free_time: Read XEN_SYN_TIME failed."},
      {"-5000000000", -1, "do_free_time: Read XEN_SYN_TIME failed."},
      {std::string("1000000000\0junk", 15), -1, "do_free_time: Read XEN_SYN_TIME failed."},
      // Past 2099 from any clock of today's.
      {"3200000000000000000", -1,
       "do_free_time: The clock offset 3200000000000000000 ns would take the clock outside 2000 to 2099; not "
       "applied."},
      {"18446744073709551615", -1, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reply);
    boot({{"timezone_bias_minutes", -330}});
    store->set_time_reply(XS_FREE_TIME, bytes(c.reply));
    int64_t before = now();
    EXPECT_EQ(FreeTimeOnce(h), c.step >= 0 ? 1 : 0);
    int64_t after = now();
    auto s = sets();
    ASSERT_EQ(s.size(), c.step >= 0 ? 1u : 0u);
    if (c.step >= 0) {
      EXPECT_EQ(s[0]["how"], "local");
      int64_t ms = s[0]["unix_ms"];
      EXPECT_EQ(ms % 1000, 0);
      EXPECT_GE(ms / 1000, before + c.step);
      EXPECT_LE(ms / 1000, after + c.step);
    }
    if (c.message) EXPECT_TRUE(logged(*vm, c.message));
    TearDown();
  }
}

TEST_F(Clock, TheZoneIsReportedWhenItChanges) {
  struct Case {
    int bias;
    std::vector<std::string> written;
  } cases[] = {{0, {}}, {-330, {"5.50"}}, {180, {"-3.00"}}, {-60, {"1.00"}}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.bias);
    boot({{"timezone_bias_minutes", c.bias}});
    float previous = 0.0f;
    CheckTimezoneOnce(h, &previous);
    CheckTimezoneOnce(h, &previous);
    // The two clock readings are a tick apart at times, which may write the
    // same text twice; never another one.
    auto written = values_of(*store, "control/zyr/clock/rtc_timezone");
    written.erase(std::unique(written.begin(), written.end()), written.end());
    EXPECT_EQ(written, c.written);
    TearDown();
  }
}

TEST_F(Clock, LocalConversionHoldsAcrossThreads) {
  boot({{"timezone_bias_minutes", -330}});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([k, &wrong] {
      for (int64_t i = 0; i < 2000; ++i) {
        int64_t t = 1000000000 + k * 86400 * 40 + i * 3607;
        SYSTEMTIME st;
        CalendarTime tm;
        ConvertSecondsToTm(uint64_t(t + 19800), &tm);
        if (!LocalSystemTimeOf(t, &st) || st.wYear != tm.year + 1900 || st.wMonth != tm.month + 1 ||
            st.wDay != tm.day || st.wHour != tm.hour || st.wMinute != tm.minute || st.wSecond != tm.second ||
            st.wMilliseconds != 0)
          ++wrong;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Clock, EachClockThreadEndsUnlessTheModeIsItsOwn) {
  struct Case {
    const char *mode;  // nullptr: no key
    unsigned(__stdcall *body)(void *);
    const char *message;
  } cases[] = {
      {"free", do_syn_time, "do_syn_time: The time mode is free mode."},
      {"free", do_check_timezone, "do_check_timezone: Not sync mode."},
      {"sync", do_free_time, "do_free_time: The time mode is sysnc mode."},
      {"sync ", do_syn_time, "do_syn_time: The time mode is free mode."},
      {nullptr, do_syn_time, "do_syn_time: The time mode is free mode."},
      {nullptr, do_free_time, "do_free_time: The time mode is sysnc mode."},
      {nullptr, do_check_timezone, "do_check_timezone: Not sync mode."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    boot();
    if (c.mode) store->write("control/zyr/clock/mode", c.mode);
    xenbus_handle own = open_xenbus_device();
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    std::thread t([&] { c.body(own); });
    t.join();
    EXPECT_TRUE(logged(*vm, c.message));
    // The thread closed its own connection.
    EXPECT_FALSE(CloseHandle(own));
    TearDown();
  }
}

class ClockSetting : public Clock {
 protected:
  // The host's view of the VM: its path, the device model's arguments and the
  // real-time clock's offset (nullptr: the key is missing).
  void host(const char *dmargs, const char *offset) {
    store->write("vm", "/vm/4f1c");
    if (dmargs) store->write("/vm/4f1c/image/dmargs", dmargs);
    if (offset) store->write("/vm/4f1c/rtc/timeoffset", offset);
  }
  bool has_set_time_key() { return sim::reg::key_exists(vm->dir(), kSetTimeKey); }
};

TEST_F(ClockSetting, StartUpAndRestoreMatrix) {
  const int64_t zone = 19800;  // UTC+05:30
  enum Expect { kNothing, kLocalAsUtc, kOffset };
  struct Case {
    const char *name;
    int afterHib;
    bool universal, cutover, marker;
    const char *dmargs, *offset;
    Expect expect;
    bool marker_after;
  } cases[] = {
      {"offset 0, whatever the marker says", 0, false, false, true, "-m 1024", "0", kLocalAsUtc, true},
      {"offset 0 creates the marker", 0, false, false, false, "-m 1024", "0", kLocalAsUtc, true},
      // Windows reads such a clock right: nothing to put right.
      {"clock kept in local time", 0, false, false, false, "-rtc base=localtime", "-7200", kNothing, false},
      {"clock kept in local time, after a restore", 1, false, false, false, "-rtc base=localtime", "0", kNothing,
       false},
      {"offset, first start", 0, false, false, false, "-m 1024", "-7200", kOffset, true},
      {"offset, marker present", 0, false, false, true, "-m 1024", "-7200", kNothing, true},
      {"offset after a restore", 1, false, false, true, "-m 1024", "-7200", kOffset, true},
      {"CutOverFlag at start-up", 0, false, true, false, "-m 1024", "-7200", kNothing, false},
      {"CutOverFlag after a restore", 1, false, true, false, "-m 1024", "-7200", kOffset, true},
      {"RealTimeIsUniversal", 1, true, false, false, "-m 1024", "0", kNothing, false},
      {"no offset key: nothing", 0, false, false, false, "-m 1024", nullptr, kNothing, false},
      {"offset not a number: nothing", 0, false, false, false, "-m 1024", "0x10", kNothing, false},
      {"offset out of range: nothing", 1, false, false, false, "-m 1024", "4294967296", kNothing, false},
      {"no dmargs: the offset counts", 0, false, false, false, nullptr, "-7200", kOffset, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json reg = {{kZoneKey, {{"RealTimeIsUniversal", c.universal ? 1 : 0}}}};
    if (c.cutover) reg[kCutOverKey] = sim::json::object();
    if (c.marker) reg[kSetTimeKey] = sim::json::object();
    boot({{"timezone_bias_minutes", -330}, {"registry", reg}});
    host(c.dmargs, c.offset);
    int64_t before = now();
    SetUtcTime(c.afterHib);
    int64_t after = now();
    auto s = sets();
    ASSERT_EQ(s.size(), c.expect == kNothing ? 0u : 1u);
    if (c.expect != kNothing) {
      EXPECT_EQ(s[0]["how"], "system");
      int64_t set = int64_t(s[0]["unix_ms"]) / 1000;
      // The local reading of the intended UTC time becomes the UTC time.
      int64_t shift = zone + (c.expect == kOffset ? 7200 : 0);
      EXPECT_GE(set, before + shift);
      EXPECT_LE(set, after + shift);
    }
    EXPECT_EQ(has_set_time_key(), c.marker_after);
    TearDown();
  }
}

// After a restore the clock is set once: the local calendar of now + first -
// 2 x second, with both readings of the offset alike the local calendar of
// now - offset. Offset 0 moves the clock by the zone, as at start-up, once.
TEST_F(ClockSetting, AfterARestoreTheClockIsSetOnce) {
  const int64_t zone = 19800;  // UTC+05:30
  struct Case {
    const char *offset;
    bool marker;
    int64_t shift;  // of the UTC clock, in seconds
  } cases[] = {
      {"0", false, zone},
      {"0", true, zone},
      {"-7200", true, zone + 7200},
      {"3600", false, zone - 3600},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.offset) + (c.marker ? ", marker present" : ", no marker"));
    sim::json reg = sim::json::object();
    if (c.marker) reg[kSetTimeKey] = sim::json::object();
    boot({{"timezone_bias_minutes", -330}, {"registry", reg}});
    host("-m 1024", c.offset);
    int64_t before = now();
    SetUtcTimeAfterHib();
    int64_t after = now();
    auto s = sets();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["how"], "system");
    int64_t set = int64_t(s[0]["unix_ms"]) / 1000;
    EXPECT_GE(set, before + c.shift);
    EXPECT_LE(set, after + c.shift);
    EXPECT_EQ(log_messages(*vm), (std::vector<std::string>{"SetUtcTimeAfterHib: Start set time after hib.",
                                                           "SetUtcTimeAfterHib: End set time after hib."}));
    EXPECT_TRUE(has_set_time_key());
    TearDown();
  }

  // An offset that cannot be read changes nothing at all.
  boot();
  host("-m 1024", nullptr);
  SetUtcTimeAfterHib();
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(logged(*vm, "GetTimeOffset: pBuf_rtc is null."));
}

// The marker is made only once the clock has been set after a restore:
// without a setting it would keep every later start-up from applying the
// offset (the clock would stay off by it).
TEST_F(ClockSetting, AfterARestoreTheMarkerComesOnlyWithTheSetting) {
  struct Case {
    const char *name;
    const char *point;  // fails once, after `after` hits pass
    int after;
  } cases[] = {
      // The second reading opens the second connection.
      {"the second reading of the offset fails", "xenbus.open", 1},
      {"the clock cannot be set", "time.set", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"timezone_bias_minutes", -330}});
    host("-m 1024", "-7200");
    vm->fault(c.point, {c.after, 1});
    SetUtcTimeAfterHib();
    EXPECT_TRUE(sets().empty());
    EXPECT_FALSE(has_set_time_key());
    // The next start-up applies the offset.
    int64_t before = now();
    SetUtcTime(0);
    ASSERT_EQ(sets().size(), 1u);
    EXPECT_GE(int64_t(sets()[0]["unix_ms"]) / 1000, before + 7200 + 19800);
    EXPECT_TRUE(has_set_time_key());
    TearDown();
  }
}

// An offset the host changes between the two readings: the first counts
// once, the second twice against it.
TEST_F(ClockSetting, AfterARestoreBothReadingsOfTheOffsetCount) {
  boot({{"timezone_bias_minutes", -330}});
  host("-m 1024", "-60");
  // The second reading opens the second connection.
  vm->fault("xenbus.open", sim::FaultRule::holding(1));
  int64_t before = now();
  std::thread restore([] { SetUtcTimeAfterHib(); });
  bool held = sim::wait_held(vm->dir(), "xenbus.open", 1, 60000);
  if (held) store->write("/vm/4f1c/rtc/timeoffset", "-120");
  sim::clear_fault(vm->dir(), "xenbus.open");
  restore.join();
  ASSERT_TRUE(held);
  int64_t after = now();
  auto s = sets();
  ASSERT_EQ(s.size(), 1u);
  // now - 60 + 2 x 120, as the local calendar reads it.
  int64_t set = int64_t(s[0]["unix_ms"]) / 1000;
  EXPECT_GE(set, before + 180 + 19800);
  EXPECT_LE(set, after + 180 + 19800);
}

// Windows takes the real-time clock for local time when it boots: the
// correction is due once per boot, not at every start of the monitor (the
// service is started again after its process ends). A restore is read anew.
TEST_F(ClockSetting, TheLocalTimeIsTakenAsUtcOncePerBoot) {
  const std::vector<std::string> once = {"Start Set Time RtcOffSet 0", "End Set Time RtcOffSet 0"};
  struct Case {
    const char *name;
    const ReportBuild *build;
  } cases[] = {{"current build", &kCurrentBuild}, {"Windows 2000 build", &kWin2000Build}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"timezone_bias_minutes", -330}});
    g_reportBuild = c.build;
    host("-m 1024", "0");
    int64_t before = now();
    SetUtcTime(0);
    SetUtcTime(0);
    ASSERT_EQ(sets().size(), 1u);
    // The one setting moved the clock by the zone, once.
    EXPECT_GE(int64_t(sets()[0]["unix_ms"]) / 1000, before + 19800);
    if (c.build == &kWin2000Build) EXPECT_EQ(text_log(*vm), once);
    sim::host::reboot_machine(vm->dir());
    SetUtcTime(0);
    SetUtcTime(0);
    EXPECT_EQ(sets().size(), 2u);
    if (c.build == &kCurrentBuild) {
      SetUtcTime(1);
      EXPECT_EQ(sets().size(), 3u);
    }
    TearDown();
  }
}

TEST_F(ClockSetting, AfterARestoreAClockKeptInLocalTimeIsLeftAlone) {
  boot({{"timezone_bias_minutes", -330}});
  host("-rtc base=localtime", "0");
  SetUtcTimeAfterHib();
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(logged(*vm, "GetTimeOffset: localtime no set time."));
}

// The Windows 2000 build's one setting at start-up: no RealTimeIsUniversal or
// CutOverFlag test, nothing for a clock kept in local time, the local time
// as UTC only for the offset text "0", its texts in the text log. A text that
// is not a number sets nothing there either.
TEST_F(ClockSetting, Windows2000StartUpSetting) {
  const int64_t zone = 19800;  // UTC+05:30
  enum Expect { kNothing, kLocalAsUtc, kOffset };
  enum Registry { kNoKeys, kMarker, kFlags };
  const std::vector<std::string> zero = {"Start Set Time RtcOffSet 0", "End Set Time RtcOffSet 0"},
                                 offset = {"Start Set Time RtcOffSet No 0", "End1 Set Time RtcOffSet No 0"};
  const char *args = "-m 1024";
  struct Case {
    const char *name;
    Registry registry;
    bool vm;
    const char *dmargs, *offset, *fault;
    Expect expect;
    bool marker_after;
    std::vector<std::string> text_log;
  } cases[] = {
      {"offset 0 at every start", kMarker, true, args, "0", nullptr, kLocalAsUtc, true, zero},
      {"RealTimeIsUniversal and CutOverFlag are not looked at", kFlags, true, args, "0", nullptr, kLocalAsUtc, true,
       zero},
      {"offset, first start", kNoKeys, true, args, "-7200", nullptr, kOffset, true, offset},
      {"offset, marker present", kMarker, true, args, "-7200", nullptr, kNothing, true, {}},
      {"the text 00 is an offset", kMarker, true, args, "00", nullptr, kNothing, true, {}},
      {"clock kept in local time",
       kNoKeys,
       true,
       "-rtc base=localtime",
       "-7200",
       nullptr,
       kNothing,
       false,
       {"localtime no set time"}},
      {"no VM path", kNoKeys, false, args, "0", nullptr, kNothing, false, {"pBuf_vm is null"}},
      {"no offset key", kNoKeys, true, args, nullptr, nullptr, kNothing, false, {"pBuf_rtc is null"}},
      {"offset not a number", kNoKeys, true, args, "0x10", nullptr, kNothing, false, {"pBuf_rtc is null"}},
      {"no connection", kNoKeys, true, args, "0", "xenbus.open", kNothing, false, {"open_xenbus_device fail"}},
      {"the clock refuses",
       kNoKeys,
       true,
       args,
       "0",
       "time.set",
       kNothing,
       true,
       {"Start Set Time RtcOffSet 0", "SetSystemTime Failed", "End Set Time RtcOffSet 0"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json reg = sim::json::object();
    if (c.registry == kFlags) {
      reg[kZoneKey] = {{"RealTimeIsUniversal", 1}};
      reg[kCutOverKey] = sim::json::object();
    }
    if (c.registry == kMarker) reg[kSetTimeKey] = sim::json::object();
    boot({{"timezone_bias_minutes", -330}, {"registry", reg}});
    g_reportBuild = &kWin2000Build;
    if (!c.vm) store->remove("vm");
    store->write("/vm/4f1c/image/dmargs", c.dmargs);
    if (c.offset) store->write("/vm/4f1c/rtc/timeoffset", c.offset);
    if (c.fault) vm->fault(c.fault, {0, -1});
    int64_t before = now();
    SetUtcTime(0);
    int64_t after = now();
    auto s = sets();
    ASSERT_EQ(s.size(), c.expect == kNothing ? 0u : 1u);
    if (c.expect != kNothing) {
      int64_t set = int64_t(s[0]["unix_ms"]) / 1000;
      int64_t shift = zone + (c.expect == kOffset ? 7200 : 0);
      EXPECT_GE(set, before + shift);
      EXPECT_LE(set, after + shift);
    }
    EXPECT_EQ(has_set_time_key(), c.marker_after);
    EXPECT_EQ(text_log(*vm), c.text_log);
    // Nothing in the log, the client's own report of a failed open aside.
    for (auto &m : log_messages(*vm)) EXPECT_EQ(m.rfind("open_xenbus_device: ", 0), 0u) << m;
    TearDown();
  }
}

}  // namespace
