// The monitor started with -d on a simulated machine, with the test as the
// host: the power, clock, idle-time, hibernation and hot-plug workers that
// start-up wires in.
#include "scenario.h"

using namespace monitor_test;

namespace {

class Requests : public Scenario {};

TEST_F(Requests, AStaleRebootIsTakenOnceAndCleared) {
  boot();
  // Left over from before the last reboot: the watch's first event finds it.
  store->write("control/shutdown", "reboot");
  auto &gw = run({"-d"});
  ASSERT_TRUE(store->wait_until([&] { return vm->records("exit_windows").size() == 1; }, 60s));
  ASSERT_TRUE(wait_key("control/shutdown", ""));
  EXPECT_EQ(vm->records("exit_windows")[0]["flags"], 6);
  store->write("control/shutdown", "poweroff");
  ASSERT_TRUE(store->wait_until([&] { return vm->records("exit_windows").size() == 2; }, 60s));
  EXPECT_EQ(vm->records("exit_windows")[1]["flags"], 12);
  EXPECT_TRUE(gw.running());
}

}  // namespace
