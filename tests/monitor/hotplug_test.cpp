// CPU hot-plug, in-process against the machine's registry, processors and
// store: the edition test, the acknowledgement, and the wait for Windows to
// bring the processors the host marks online into use.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "monitor/requests/cpu_hotplug.h"
#include "monitor_fixture.h"
#include "xenstore/xenbus.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

class Hotplug : public ::testing::Test {
 protected:
  void boot(const sim::json &overrides = sim::json::object()) {
    vm = std::make_unique<sim::host::TempMachine>(machine(overrides));
    vm->enter();
    store = std::make_unique<sim::xen::XenStore>(vm->dir());
    h = open_xenbus_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    store.reset();
  }
  void mark_online(int first, int count, const std::string &value = "online") {
    for (int i = first; i < first + count; ++i) store->write("cpu/" + std::to_string(i) + "/availability", value);
  }
  void set_processors(int n) {
    sim::json d = sim::description(vm->dir());
    d["cpus"] = n;
    sim::write_json(vm->dir() + "/description.json", d);
  }
  static size_t second_pauses() {
    auto trace = sim::sleep_trace();
    return size_t(std::count(trace.begin(), trace.end(), DWORD(1000)));
  }
  bool acknowledged() {
    return store->read("control/zyr/cpuhotplug_flag") == "0" && store->read("control/zyr/cpu_hotplug") == "0";
  }
  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  xenbus_handle h = INVALID_HANDLE_VALUE;
};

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
    EXPECT_EQ(store->read("control/zyr/cpuhotplug_feature"), c.result == 0 ? "1" : "0");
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
    if (c.extra) mark_online(c.online, 1, c.extra);
    store->write("control/zyr/cpuhotplug_flag", "1");
    sim::clear_sleep_trace();
    HandleCpuHotplug(h);
    EXPECT_EQ(second_pauses(), 0u);
    EXPECT_TRUE(acknowledged());
    TearDown();
  }
}

TEST_F(Hotplug, WaitsUntilWindowsRunsTheNewProcessors) {
  boot({{"cpus", 2}});
  mark_online(0, 4);
  store->write("control/zyr/cpuhotplug_flag", "1");
  sim::clear_sleep_trace();
  std::thread handler([&] { HandleCpuHotplug(h); });
  // Windows starts the two new processors while the handler waits.
  ASSERT_TRUE(store->wait_until([&] { return second_pauses() >= 3; }, 60s));
  EXPECT_FALSE(acknowledged());
  set_processors(4);
  handler.join();
  EXPECT_TRUE(acknowledged());
  EXPECT_LT(second_pauses(), 300u);
}

TEST_F(Hotplug, AProcessorWindowsNeverStartsIsAcknowledgedAfter300s) {
  boot({{"cpus", 2}, {"time_scale", 5000}});
  mark_online(0, 3);
  sim::clear_sleep_trace();
  HandleCpuHotplug(h);
  EXPECT_EQ(second_pauses(), 300u);
  EXPECT_TRUE(acknowledged());
}

}  // namespace
