// The real monitor taking a disk offline at the host's request.
#include <set>

#include "scenario.h"

using namespace monitor_test;

namespace {

const uint64_t MiB = 1 << 20;

sim::json volume_on(int disk) {
  return {{"total_bytes", 1024 * MiB}, {"free_bytes", 512 * MiB}, {"extents", {{{"disk", disk}}}}};
}

class OfflineRequests : public Scenario {
 protected:
  // C: on disk 0, E: on disk 1, F: on disk 2, and the host's map of them.
  void boot_disks() {
    boot({{"disks",
           {{{"size_mb", 40960}, {"vbd", 768}}, {{"size_mb", 20480}, {"vbd", 832}}, {{"size_mb", 20480}, {"vbd", 896}}}},
          {"drives", {{"C", "fixed"}, {"E", "fixed"}, {"F", "fixed"}}},
          {"volumes", {{"C", volume_on(0)}, {"E", volume_on(1)}, {"F", volume_on(2)}}}});
    store->write("control/zyr/disk-mapinfo", "3-768:0-832:1-896:2");
  }
  size_t diskpart_runs() {
    size_t runs = 0;
    for (auto &p : vm->records("processes")) runs += p.value("script", "") == "diskpart.exe";
    return runs;
  }
  // The disks the offline sequences started on, in order.
  std::vector<std::string> started() {
    std::vector<std::string> out;
    const std::string prefix = "OfflineDisk: =========";
    for (auto &m : log_messages(*vm))
      if (m.rfind(prefix, 0) == 0 && m.find(" start=") != std::string::npos)
        out.push_back(m.substr(prefix.size(), m.find(' ', prefix.size()) - prefix.size()));
    return out;
  }
  size_t reads_of(const std::string &path) { return readers_of(path).size(); }
  // The connection of each read of `path`, in order.
  std::vector<int> readers_of(const std::string &path) {
    std::vector<int> out;
    for (auto &r : store->requests())
      if (r.type == sim::xen::XS_READ && r.path() == path) out.push_back(r.conn);
    return out;
  }
};

TEST_F(OfflineRequests, DiskIndexStartsAWorker) {
  boot_disks();
  run({"-d"});
  ASSERT_TRUE(wait_running());
  EXPECT_EQ(store->read("control/zyr/offline-disk-index"), "offline_disk_token");
  store->write("control/zyr/offline-disk-index", "1");
  ASSERT_TRUE(wait_key("control/zyr/offline-disk-flag", "1"));
  EXPECT_EQ(diskpart_runs(), 1u);
  EXPECT_EQ(vm->get_file("C:\\Program Files (x86)\\Hollinpack\\offline.txt"),
            std::string("select disk 1\r\noffline DISK\r\n"));
}

TEST_F(OfflineRequests, RequestsWhileOneIsServedFoldIntoOne) {
  boot_disks();
  run({"-d"});
  ASSERT_TRUE(wait_running());
  // The first request is held at the lock of its disk's volume.
  vm->fault("volume.lock", sim::FaultRule::holding());
  store->write("control/zyr/offline-disk-index", "1");
  ASSERT_TRUE(sim::wait_held(vm->dir(), "volume.lock", 1, 60000));
  for (int i = 0; i < 100; ++i) store->write("control/zyr/offline-disk-index", i % 2 ? "2" : "1");
  // Events arrive in order on the main connection: once the loop reads the
  // switch written after them, it has taken every request.
  const size_t reads = reads_of("control/zyr/exinfo_flag");
  store->write("control/zyr/exinfo_flag", "0");
  ASSERT_TRUE(store->wait_until([&] { return reads_of("control/zyr/exinfo_flag") > reads; }, 60s));
  sim::clear_fault(vm->dir(), "volume.lock");
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/offline-disk-flag").size() >= 2; }, 60s));
  // A later request is served as before.
  store->write("control/zyr/offline-disk-index", "1");
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/offline-disk-flag").size() >= 3; }, 60s));
  // The held request, then one pass for the hundred that came meanwhile,
  // with the index they left; every index read on the worker's one connection.
  EXPECT_EQ(started(), (std::vector<std::string>{"1", "2", "1"}));
  EXPECT_EQ(diskpart_runs(), 3u);
  auto readers = readers_of("control/zyr/offline-disk-index");
  EXPECT_EQ(std::set<int>(readers.begin(), readers.end()).size(), 1u) << ::testing::PrintToString(readers);
}

}  // namespace
