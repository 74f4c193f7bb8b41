// The monitor started with -d on a simulated machine, with the test as the
// host: the power, clock, idle-time, hibernation and hot-plug workers that
// start-up wires in.
#include <windows.h>

#include <string.h>

#include "scenario.h"

using namespace monitor_test;

namespace {

class Requests : public Scenario {};

// The stored "reboot" is taken by the watch's first event, before the test writes anything.
// Clearing the key to "" keeps that request from being taken again. That is why the later
// "poweroff" must bring the record count to exactly two, not three.
TEST_F(Requests, AStaleRebootIsTakenOnceAndCleared) {
  boot();
  // Left over from before the last reboot: the watch's first event finds it.
  store->write("control/shutdown", "reboot");
  auto &gw = run({"-d"});
  ASSERT_TRUE(store->wait_until([&] { return vm->records("exit_windows").size() == 1; }, 60s));
  ASSERT_TRUE(wait_key("control/shutdown", ""));
  // Each request leaves its own flags value in the exit record. The records are checked by index,
  // in the order the requests were taken.
  EXPECT_EQ(vm->records("exit_windows")[0]["flags"], 6);
  store->write("control/shutdown", "poweroff");
  ASSERT_TRUE(store->wait_until([&] { return vm->records("exit_windows").size() == 2; }, 60s));
  EXPECT_EQ(vm->records("exit_windows")[1]["flags"], 12);
  // The exit calls only leave records on the simulated machine, so the monitor is expected to
  // still be running after both requests.
  EXPECT_TRUE(gw.running());
}

TEST_F(Requests, ClockSetAtStartAndAfterARestoreAndFollowedInSyncMode) {
  // A bias of -330 minutes comes back as rtc_timezone "5.50": 330 minutes is 5.5 hours, with the
  // sign turned and two decimals.
  boot({{"timezone_bias_minutes", -330}});
  store->write("vm", "/vm/4f1c");
  store->write("/vm/4f1c/image/dmargs", "-m 1024");
  store->write("/vm/4f1c/rtc/timeoffset", "-7200");
  store->write("control/zyr/clock/mode", "sync");
  // This is the store's reply to the sync-time request. The loop over time_set records below looks
  // for the host's time among them as 1893456000000 ms.
  store->set_time_reply(sim::xen::XS_SYN_TIME, std::vector<uint8_t>{'1', '8', '9', '3', '4', '5', '6', '0', '0', '0',
                                                                    '0', '0', '0', '0', '0', '0', '0', '0', '0'});
  auto &gw = run({"-d"});
  ASSERT_TRUE(wait_logged("SetUtcTime: End set time."));
  EXPECT_TRUE(sim::reg::key_exists(vm->dir(), "HKLM\\SYSTEM\\Setup\\QuarnexPV\\SetTime"));
  ASSERT_TRUE(wait_key("control/zyr/clock/rtc_timezone", "5.50"));
  ASSERT_TRUE(wait_logged("do_syn_time: do_syn_time OK."));
  EXPECT_TRUE(logged(*vm, "do_free_time: The time mode is sysnc mode."));
  bool host_time_set = false;
  // The host's time may sit in any one of several time_set records, so the loop looks across all
  // of them rather than at a fixed index.
  for (auto &r : vm->records("time_set")) host_time_set = host_time_set || r["unix_ms"] == 1893456000000;
  EXPECT_TRUE(host_time_set);
  // Once the main loop waits for its events: a change made while start-up
  // still writes on that connection is taken there for a reply.
  ASSERT_TRUE(wait_running());
  // Flag "1" asks for the clock to be set after a restore. Flag "2" is the live-migration case
  // tested further down.
  store->write("control/zyr/completerestore-flag", "1");
  EXPECT_TRUE(wait_logged("SetUtcTimeAfterHib: End set time after hib."));
  EXPECT_TRUE(gw.running());
}

TEST_F(Requests, CpuHotplugOnAServerEdition) {
  boot({{"os", {{"name", "Windows Server 2016 Datacenter"}}}, {"cpus", 2}});
  for (int i = 0; i < 2; ++i) store->write("cpu/" + std::to_string(i) + "/availability", "online");
  auto &gw = run({"-d"});
  ASSERT_TRUE(wait_key("control/zyr/cpuhotplug_feature", "1"));
  // The trigger is written only once the watch on cpu_hotplug exists. Otherwise its event could be
  // missed, and the no-op check would prove nothing.
  ASSERT_TRUE(store->wait_until(
      [&] {
        for (auto &w : store->watches())
          if (w.second == "control/zyr/cpu_hotplug") return true;
        return false;
      },
      60s));
  // A trigger while the flag is not "1" does nothing.
  store->write("control/zyr/cpu_hotplug", "1");
  ASSERT_TRUE(wait_running());
  // The key stays "1" because the monitor did not act on it. With cpuhotplug_flag set, the same
  // trigger is handled, and both keys are reset to "0".
  EXPECT_EQ(store->read("control/zyr/cpu_hotplug"), "1");
  store->write("control/zyr/cpuhotplug_flag", "1");
  store->write("control/zyr/cpu_hotplug", "1");
  ASSERT_TRUE(wait_key("control/zyr/cpuhotplug_flag", "0"));
  ASSERT_TRUE(wait_key("control/zyr/cpu_hotplug", "0"));
  EXPECT_TRUE(gw.running());
}

TEST_F(Requests, NoCpuHotplugOnOtherEditions) {
  boot({{"os", {{"name", "Windows 10 Enterprise 2016 LTSB"}}}});
  auto &gw = run({"-d"});
  ASSERT_TRUE(wait_logged("do_monitoring: Not support cpu hotplug."));
  ASSERT_TRUE(wait_running());
  EXPECT_EQ(store->read("control/zyr/cpuhotplug_feature"), "0");
  // Without the feature, no watch on the trigger key may exist at all.
  for (auto &w : store->watches()) EXPECT_NE(w.second, "control/zyr/cpu_hotplug");
  EXPECT_TRUE(gw.running());
}

TEST_F(Requests, IdleTimeAndTheHibernationHandshakeWithTheTrayProgram) {
  boot({{"processes", {{{"pid", 2400}, {"name", "QxZYRUpgrade.exe"}, {"path", "C:\\QX\\QxZYRUpgrade.exe"}}}}});
  auto &gw = run({"-d"});
  ASSERT_TRUE(wait_running());
  tray_agrees_to_hibernate();
  EXPECT_TRUE(gw.running());
}

TEST_F(Requests, ALiveMigrationAnnouncesTheAddresses) {
  boot({{"adapters", sim::json::array({{{"index", 11}, {"mac", "00:16:3e:5a:00:01"}, {"ipv6", {"fe80::216:3eff:fe5a:1"}}}})}});
  auto &gw = run({"-d"});
  ASSERT_TRUE(wait_running());
  store->write("control/zyr/completerestore-flag", "2");
  // Five packets are expected, each with the same bytes, so every record is compared against one
  // string.
  ASSERT_TRUE(store->wait_until([&] { return vm->records("sent_packets").size() == 5; }, 60s));
  for (auto &p : vm->records("sent_packets"))
    EXPECT_EQ(p["bytes"], "8800000020000000" "fe800000000000000216" "3efffe5a0001" "0201" "00163e5a0001");
  EXPECT_TRUE(gw.running());
}

}  // namespace
