// CPU hot-plug, in-process against the machine's registry, processors and
// store: the edition test, the acknowledgement, and the wait for Windows to
// bring the processors the host marks online into use.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "monitor/requests/cpu_hotplug.h"
#include "in_process.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

// Checks the monitor's CPU hot-plug requests against a simulated machine. Each test boots a
// machine whose description gives the OS name or how many processors Windows runs, marks
// processors online under cpu/N/availability in the store, calls the monitor's functions and reads
// back store keys, the simulated sleep trace and captured output. A hot-plug counts as
// acknowledged when both control/zyr/cpuhotplug_flag and control/zyr/cpu_hotplug read "0". The
// handler's waiting is measured in one-second sleeps, so the trace is cleared right before each
// call.
class Hotplug : public InProcess {
 protected:
  // Writes value to the availability key of processors first through first+count-1; mark_online(4,
  // 1, "Online") writes only cpu/4/availability = "Online", which lets a case add a processor
  // whose text is not exactly "online".
  void mark_online(int first, int count, const std::string &value = "online") {
    for (int i = first; i < first + count; ++i) store->write("cpu/" + std::to_string(i) + "/availability", value);
  }
  // Counts only the 1000 ms entries of the simulated sleep trace, so sleeps of any other length do
  // not count as pauses of the handler.
  static size_t second_pauses() {
    auto trace = sim::sleep_trace();
    return size_t(std::count(trace.begin(), trace.end(), DWORD(1000)));
  }
  // A key that is missing reads as empty and so does not compare equal to "0".
  bool acknowledged() {
    return store->read("control/zyr/cpuhotplug_flag") == "0" && store->read("control/zyr/cpu_hotplug") == "0";
  }
};

// A result of 0 means supported. The pair of 2008 R2 Datacenter cases shows that a single trailing
// blank turns a supported name into an unsupported one, so the name is not trimmed before it is
// matched.
TEST_F(Hotplug, OnlyServerEditionsOfTheNamedGenerationsTakeProcessors) {
  struct Case {
    const char *name;
    int result;
  } cases[] = {
      {"Windows Server 2008 R2 Datacenter", 0},
      {"Windows Server 2008 R2 Enterprise", 0},
      {"Windows Server 2008 R2 Standard", -1},
      {"Windows Server 2008 R2 Datacenter ", -1},
      {"Windows Server 2012 R2 Standard", 0},
      {"Windows Server 2016 Datacenter", 0},
      {"Microsoft Hyper-V Server 2012", 0},
      {"Windows Server 2019 Datacenter", -1},
      {"Windows 10 Enterprise 2016 LTSB", -1},
      {"Windows 8.1 Pro 2012 edition", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"os", {{"name", c.name}}}});
    EXPECT_EQ(IsSupportCpuHotplug(), c.result);
    EXPECT_EQ(WriteCpuHotplugFeature(h), c.result);
    // The feature key reads "1" for a supported edition and "0" otherwise, and
    // WriteCpuHotplugFeature returns the same result as the edition test.
    EXPECT_EQ(store->read("control/zyr/cpuhotplug_feature"), c.result == 0 ? "1" : "0");
    // TearDown also puts back the build table, so each case starts from the same state before the
    // next boot.
    TearDown();
  }
}

TEST_F(Hotplug, AcknowledgedAtOnceWhenTheCountsAgree) {
  struct Case {
    const char *name;
    int windows;
    int online;
    const char *extra;  // processor 'online' marked with this value
  } cases[] = {
      {"four of four", 4, 4, nullptr},
      {"letter case does not count", 4, 4, "Online"},
      {"trailing blank does not count", 4, 4, "online "},
      {"more than 128 processors", 130, 130, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"cpus", c.windows}});
    mark_online(0, c.online);
    // The extra processor's text differs from "online" only by letter case or by a trailing blank,
    // and it is not counted, so 4 against 4 still agree and no pause happens.
    if (c.extra) mark_online(c.online, 1, c.extra);
    store->write("control/zyr/cpuhotplug_flag", "1");
    sim::clear_sleep_trace();
    HandleCpuHotplug(h);
    EXPECT_EQ(second_pauses(), 0u);
    EXPECT_TRUE(acknowledged());
    TearDown();
  }
}

// Windows runs 2 processors while the host marks 4 online, so the counts disagree until the
// description is patched to 4.
TEST_F(Hotplug, WaitsUntilWindowsRunsTheNewProcessors) {
  boot({{"cpus", 2}});
  mark_online(0, 4);
  store->write("control/zyr/cpuhotplug_flag", "1");
  sim::clear_sleep_trace();
  // The handler blocks until the counts agree, so it runs on its own thread while this thread
  // changes the machine.
  std::thread handler([&] { HandleCpuHotplug(h); });
  // Windows starts the two new processors while the handler waits.
  ASSERT_TRUE(store->wait_until([&] { return second_pauses() >= 3; }, 60s));
  // Three pauses have passed without agreement, so nothing may be acknowledged yet.
  EXPECT_FALSE(acknowledged());
  describe({{"cpus", 4}});
  handler.join();
  EXPECT_TRUE(acknowledged());
  // Fewer than 300 pauses shows the handler stopped because the counts agreed and not because it
  // ran out of time.
  EXPECT_LT(second_pauses(), 300u);
}

// Both sides are counted over the CPU report's range, 640 processors (ten
// groups of 64): a processor the host marks online beyond 128 is waited for.
TEST_F(Hotplug, CountsCoverTheCpuReportsRange) {
  struct Case {
    const char *name;
    int windows, online;
    // 300 pauses mean the counts never agreed within the wait, and the handler acknowledges
    // anyway.
    size_t pauses;  // of a second each: 0 acknowledged at once, 300 never agreed
  } cases[] = {
      {"129 online, Windows runs 128", 128, 129, 300},
      {"640 online, Windows runs 639", 639, 640, 300},
      {"640 of 640", 640, 640, 0},
      {"beyond the range both counts stop at 640", 700, 641, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"cpus", c.windows}, {"time_scale", 5000}});
    // With 700 running and 641 marked, both counts stop at 640 and agree, so there is no pause.
    mark_online(0, c.online);
    sim::clear_sleep_trace();
    HandleCpuHotplug(h);
    EXPECT_EQ(second_pauses(), c.pauses);
    EXPECT_TRUE(acknowledged());
    TearDown();
  }
}

// 2 running against 3 online never agree: the handler pauses 300 times and then acknowledges.
TEST_F(Hotplug, AProcessorWindowsNeverStartsIsAcknowledgedAfter300s) {
  boot({{"cpus", 2}, {"time_scale", 5000}});
  mark_online(0, 3);
  sim::clear_sleep_trace();
  HandleCpuHotplug(h);
  EXPECT_EQ(second_pauses(), 300u);
  EXPECT_TRUE(acknowledged());
}

// The edition test's messages in each build; the Windows 2000 build prints
// its failures through "%s\n", so an empty line follows each.
TEST_F(Hotplug, EditionTestMessagesOfEachBuild) {
  // printed is the exact stdout expected. logged is the single expected log entry, or none when it
  // is nullptr.
  struct Case {
    const char *name;
    const ReportBuild *build;
    const char *fault;  // nullptr: none
    const char *logged, *printed;
  } cases[] = {
      {"current build, supported", &kCurrentBuild, nullptr, nullptr,
       "OS Windows Server 2008 R2 Datacenter Support Cpu Hotplug\n"},
      {"Windows 2000 build, supported", &kWin2000Build, nullptr, nullptr,
       "OS Windows Server 2008 R2 Datacenter Supported\n"},
      {"current build, no key", &kCurrentBuild, "registry.open", "IsSupportCpuHotplug: RegOpenKeyEx failed", ""},
      {"Windows 2000 build, no key", &kWin2000Build, "registry.open", "IsSupportCpuHotplug: RegOpenKeyEx failed\n", ""},
      {"current build, no value", &kCurrentBuild, "registry.query", "IsSupportCpuHotplug: RegQueryValueEx failed", ""},
      {"Windows 2000 build, no value", &kWin2000Build, "registry.query",
       "IsSupportCpuHotplug: RegQueryValueEx failed\n", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"os", {{"name", "Windows Server 2008 R2 Datacenter"}}}});
    g_reportBuild = c.build;
    // Makes the named registry call fail with ERROR_FILE_NOT_FOUND, so the edition test returns -1
    // and prints nothing.
    if (c.fault) vm->fault(c.fault, {0, -1, ERROR_FILE_NOT_FOUND});
    // Flushing before the capture keeps earlier buffered output out of it, and flushing after it
    // makes sure the edition test's output is in it.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(IsSupportCpuHotplug(), c.fault ? -1 : 0);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(log_messages(*vm), c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    TearDown();
  }
}

}  // namespace
