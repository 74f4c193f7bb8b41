// A heartbeat stop in-process: the stop's "0" is the last value even when the
// heartbeat thread is about to write a beat as the stop comes.
#include <windows.h>

#include <thread>

#include "monitor/service/heartbeat.h"
#include "monitor/service/monitor_state.h"
#include "monitor_fixture.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

TEST(HeartbeatStop, ZeroIsTheLastValue) {
  sim::host::TempMachine vm(machine({{"time_scale", 200}}));
  vm.enter();
  sim::xen::XenStore store(vm.dir());
  xenbus_shared c;
  xb_shared_init(&c, open_xenbus_device());
  ASSERT_NE(c.h, INVALID_HANDLE_VALUE);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const size_t before = values_of(store, "control/zyr/heartbeat").size();
    // The connection's lock is held here, so the new thread stops right
    // before writing its first beat, and the stop comes then.
    EnterCriticalSection(&c.lock);
    HeartbeatControl(&c, "1");
    ASSERT_TRUE(store.wait_until([&] { return ReadShared(&g_heartbeatCount) == 1; }, 60s));
    std::thread stopper([&] { HeartbeatControl(&c, "0"); });
    ASSERT_TRUE(store.wait_until([&] { return ReadShared(&g_heartbeatRate) == 0; }, 60s));
    LeaveCriticalSection(&c.lock);
    stopper.join();
    EXPECT_EQ(ReadShared(&g_heartbeatRunning), 0);
    auto values = values_of(store, "control/zyr/heartbeat");
    EXPECT_EQ(std::vector<std::string>(values.begin() + before, values.end()), (std::vector<std::string>{"1", "0"}));
  }
  xb_shared_close(&c);
}

}  // namespace
