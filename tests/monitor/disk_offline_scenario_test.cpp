// The real monitor taking a disk offline at the host's request.
#include "scenario.h"

using namespace monitor_test;

namespace {

class OfflineRequests : public Scenario {};

TEST_F(OfflineRequests, DiskIndexStartsAWorker) {
  const uint64_t MiB = 1 << 20;
  boot({{"disks", {{{"size_mb", 40960}, {"vbd", 768}}, {{"size_mb", 20480}, {"vbd", 832}}}},
        {"drives", {{"C", "fixed"}, {"E", "fixed"}}},
        {"volumes",
         {{"C", {{"total_bytes", 1024 * MiB}, {"free_bytes", 512 * MiB}, {"extents", {{{"disk", 0}}}}}},
          {"E", {{"total_bytes", 1024 * MiB}, {"free_bytes", 512 * MiB}, {"extents", {{{"disk", 1}}}}}}}}});
  store->write("control/zyr/disk-mapinfo", "2-768:0-832:1");
  run({"-d"});
  ASSERT_TRUE(wait_running());
  EXPECT_EQ(store->read("control/zyr/offline-disk-index"), "offline_disk_token");
  store->write("control/zyr/offline-disk-index", "1");
  ASSERT_TRUE(wait_key("control/zyr/offline-disk-flag", "1"));
  int runs = 0;
  for (auto &p : vm->records("processes")) runs += p.value("script", "") == "diskpart.exe";
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(vm->get_file("C:\\Program Files (x86)\\Hollinpack\\offline.txt"),
            std::string("select disk 1\r\noffline DISK\r\n"));
}

}  // namespace
