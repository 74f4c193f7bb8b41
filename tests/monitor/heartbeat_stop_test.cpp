// A heartbeat stop in-process: the stop's "0" is the last value even when the
// heartbeat thread is about to write a beat as the stop comes, and the stop
// returns only once the heartbeat thread has ended.
#include <windows.h>

#include <atomic>
#include <thread>

#include "monitor/base/monitor_state.h"
#include "monitor/service/heartbeat.h"
#include "monitor_fixture.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

// The machine, its store and the shared request connection the heartbeat writes on.
class HeartbeatStop : public ::testing::Test {
 protected:
  void SetUp() override {
    vm.enter();
    xb_shared_init(&c, open_xenbus_device());
    ASSERT_NE(c.h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { xb_shared_close(&c); }

  sim::host::TempMachine vm{machine({{"time_scale", 200}})};
  sim::xen::XenStore store{vm.dir()};
  xenbus_shared c;
};

TEST_F(HeartbeatStop, ZeroIsTheLastValue) {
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
}

// The heartbeat thread is held right before it lets go of its mutex: the
// stop comes to a wait on the thread and returns only once it has ended.
TEST_F(HeartbeatStop, ReturnsOnlyOnceTheThreadEnded) {
  const char kRelease[] = "mutex.release:HeartBeatMutexFlag";
  vm.fault(kRelease, sim::FaultRule::holding());
  vm.fault("thread.wait", sim::FaultRule::holding());
  // An hour's period: the thread writes its first beat and waits.
  HeartbeatControl(&c, "3600");
  ASSERT_TRUE(store.wait_until([&] { return values_of(store, "control/zyr/heartbeat") == std::vector<std::string>{"1"}; },
                               60s));
  std::atomic<bool> stopped{false}, thread_let_go{false}, returned_after{false};
  std::thread stopper([&] {
    HeartbeatControl(&c, "0");
    returned_after = thread_let_go.load();
    stopped = true;
  });
  EXPECT_TRUE(sim::wait_held(vm.dir(), kRelease, 1, 60000));
  // The stop either comes to its wait on the thread or, without one, returns.
  EXPECT_TRUE(store.wait_until([&] { return stopped || sim::held_at(vm.dir(), "thread.wait") == 1; }, 60s));
  EXPECT_FALSE(stopped) << "the stop returned while the heartbeat thread still held its mutex";
  sim::clear_fault(vm.dir(), "thread.wait");
  thread_let_go = true;
  sim::clear_fault(vm.dir(), kRelease);
  stopper.join();
  EXPECT_TRUE(returned_after);
  EXPECT_EQ(ReadShared(&g_heartbeatRunning), 0);
  EXPECT_EQ(values_of(store, "control/zyr/heartbeat"), (std::vector<std::string>{"1", "0"}));
}

}  // namespace
