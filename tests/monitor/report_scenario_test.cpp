// The reports from the real guestwatch: the reporting thread sends them about
// 5 s after the loop starts and then on its ticks.
#include <string>

#include "scenario.h"

using namespace monitor_test;

namespace {

const char kTwoDisks[] = "0:61440:25000;768:40960:20000;832:20480:5000;";

// Two processors, two paravirtual disks with C: and D:, two adapters.
sim::json guest() {
  auto volume = [](uint64_t total_mb, uint64_t free_mb, int disk) {
    return sim::json{{"total_bytes", total_mb << 20}, {"free_bytes", free_mb << 20}, {"extents", {{{"disk", disk}}}}};
  };
  return {{"cpus", 2},
          {"cpu_load", 12.5},
          {"disks", {{{"size_mb", 40960}, {"vbd", 768}}, {{"size_mb", 20480}, {"vbd", 832}}}},
          {"drives", {{"C", "fixed"}, {"D", "fixed"}}},
          {"volumes", {{"C", volume(40000, 20000, 0)}, {"D", volume(20000, 15000, 1)}}},
          {"adapters",
           {{{"index", 11}, {"mac", "00:16:3e:5a:00:01"}, {"ipv4", {"10.0.0.5"}}, {"gateway", "10.0.0.1"},
             {"counters", {{"out_octets", 5000}, {"in_octets", 7000}, {"out_ucast", 42}, {"in_ucast", 50}}}},
            {{"index", 12}, {"mac", "00:16:3e:5a:00:02"}, {"ipv4", {"10.0.1.5"}}}}}};
}

using ReportScenario = Scenario;

TEST_F(ReportScenario, TheDiskMapChoosesTheDiskReport) {
  struct Case {
    const char *name;
    const char *map;  // nullptr: the host has none
    const char *disk_ext_1;  // what the map-based report leaves there
  } cases[] = {
      {"classic report without a map", nullptr, "<missing>"},
      {"map-based report", "2-768:0-832:1", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    programs.clear();
    boot(guest());
    if (c.map) store->write("control/zyr/disk-mapinfo", c.map);
    run({"-d"});
    // The CPU report follows the disk report.
    ASSERT_TRUE(wait_key("control/zyr/cpu", "0:12.50;1:12.50;"));
    EXPECT_EQ(store->read("control/zyr/disk"), kTwoDisks);
    EXPECT_EQ(store->read("control/zyr/disk-ext-1").value_or("<missing>"), c.disk_ext_1);
    EXPECT_TRUE(wait_key("control/zyr/vif",
                         "[00:16:3e:5a:00:01-1-10.0.0.5-0-<5000:7000>-<42:50>][00:16:3e:5a:00:02-1-10.0.1.5-0-<0:0>-<0:0>]"));
    EXPECT_TRUE(wait_key("control/zyr/netinfo",
                         "[00:16:3e:5a:00:01-1-10.0.0.5-0-<5000:7000>-<42:50>][00:16:3e:5a:00:02-1-10.0.1.5-0-<0:0>-<0:0>]"));
  }
}

// Windows PE mode: the network reports go out, the disk and CPU reports never.
TEST_F(ReportScenario, PeModeWritesNoDiskOrCpuReport) {
  boot(guest());
  store->write("control/zyr/disk-mapinfo", "2-768:0-832:1");
  run({"-p"});
  ASSERT_TRUE(wait_running());
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/vif").size() >= 3; }, 60s));
  EXPECT_TRUE(values("control/zyr/disk").empty());
  EXPECT_TRUE(values("control/zyr/cpu").empty());
}

}  // namespace
