// The Windows 2000 build's report forms, in-process with its table of build
// differences: CPU items by fixed counter paths in one key, the older memory
// text, the older adapter items in control/zyr/vif alone, the disk report's
// drives and extents, and the texts of their failures (console lines in that
// build, the log here).
#include <windows.h>

#include <string>
#include <vector>

#include "monitor/disks/disk_usage.h"
#include "monitor/network/adapter_report.h"
#include "monitor/network/interface_table.h"
#include "monitor/reports/cpu_usage.h"
#include "monitor/reports/host_memory.h"
#include "report_fixture.h"

using namespace monitor_test;

namespace {

const uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

std::string items(int first, int last, const char *load) {
  std::string s;
  for (int i = first; i <= last; ++i) s += std::to_string(i) + ":" + load + ";";
  return s;
}

class W2kReport : public ReportTest {
 protected:
  void TearDown() override {
    Cpu_freeCpuInfoHeader();
    Cpu_unloadDll();
    ReportTest::TearDown();
  }
  void boot_w2k(const sim::json &overrides) {
    Cpu_freeCpuInfoHeader();
    Cpu_unloadDll();
    g_reportBuild = &kWin2000Build;
    boot(overrides);
  }
};

TEST_F(W2kReport, CpuItemsByFixedPathsInOneKey) {
  struct Case {
    const char *name;
    sim::json machine;
    std::string cpu;
  } cases[] = {
      {"two processors", {{"cpus", 2}, {"cpu_load", {12.5, 37.25}}}, "0:12.50;1:37.25;"},
      // GetSystemInfo counts one group of at most 64.
      {"101 busy processors", {{"cpus", 101}, {"cpu_load", 100}}, items(0, 63, "100.00")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k(c.machine);
    WriteShared(&g_exinfo, 1);  // asks the current build for cpuusage; this one has none
    ASSERT_EQ(Cpu_loadDllAndFun(), 0);
    ASSERT_EQ(Cpu_allocCpuInfoHeader(), 0);
    ASSERT_EQ(WriteCpuUsage(h), 0);
    EXPECT_EQ(key("control/zyr/cpu"), c.cpu);
    EXPECT_EQ(store->read("control/zyr/cpu1"), std::nullopt);
    EXPECT_EQ(store->read("control/zyr/cpuusage"), std::nullopt);
    EXPECT_EQ(std::string(pCpuInfoHeader[1].path), "\\Processor(1)\\% Processor Time");
  }
}

// The performance library is the system's own copy, never one found on the
// search path.
TEST_F(W2kReport, PdhComesOnlyFromTheSystemFolder) {
  boot_w2k({{"cpus", 2}});
  ASSERT_EQ(Cpu_loadDllAndFun(), 0);
  std::vector<std::string> loads;
  for (auto &r : vm->records("module_loads")) loads.push_back(r["name"]);
  EXPECT_EQ(loads, std::vector<std::string>{"C:\\Windows\\System32\\pdh.dll"});
}

// A failed counter leaves its query to the collection's close, which closes
// every query once.
TEST_F(W2kReport, FailedCounterClosesEachQueryOnce) {
  for (int after : {0, 1, 3}) {
    SCOPED_TRACE("pdh.add after " + std::to_string(after));
    boot_w2k({{"cpus", 4}, {"cpu_load", 12.5}});
    ASSERT_EQ(Cpu_loadDllAndFun(), 0);
    ASSERT_EQ(Cpu_allocCpuInfoHeader(), 0);
    size_t handles = sim::handle_count();
    vm->fault("pdh.add", {after, 1, 31});
    ASSERT_EQ(WriteCpuUsage(h), 0);
    EXPECT_EQ(key("control/zyr/cpu"), "error");
    EXPECT_TRUE(vm->records("pdh").empty()) << vm->records("pdh").size() << " closes of a closed query";
    EXPECT_EQ(sim::handle_count(), handles);
    ASSERT_EQ(WriteCpuUsage(h), 0);
    EXPECT_EQ(key("control/zyr/cpu"), items(0, 3, "12.50"));
  }
}

// The fixed paths' collection: a counter that cannot be opened says nothing,
// a table that cannot be grown says so in that build's words.
TEST_F(W2kReport, CpuFailureTexts) {
  boot_w2k({{"cpus", 2}, {"cpu_load", 12.5}});
  ASSERT_EQ(Cpu_loadDllAndFun(), 0);
  ASSERT_EQ(Cpu_allocCpuInfoHeader(), 0);
  vm->fault("pdh.open", {1, 1});
  ASSERT_EQ(WriteCpuUsage(h), 0);
  EXPECT_EQ(key("control/zyr/cpu"), "error");
  EXPECT_EQ(log_messages(*vm), std::vector<std::string>{"Cpu_getCpuUsageWithInterval: OpenAllCpuCounter failed."});

  describe({{"cpus", 4}});
  vm->fault("heap.alloc", {0, 1, 8});
  ASSERT_EQ(WriteCpuUsage(h), 0);
  EXPECT_EQ(key("control/zyr/cpu"), "error");
  EXPECT_EQ(log_messages(*vm).back(), "Cpu_getCpuUsageWithInterval: Cpu_getCpuUsageWithInterval: malloc fail");
}

TEST_F(W2kReport, MemoryTextAvailableThenTotalInKiB) {
  struct Case {
    const char *name;
    uint64_t total, avail;
    const char *memory;
  } cases[] = {
      {"2 GiB, 1.5 GiB available", 2 * GiB, 3 * GiB / 2, "1572864:2097152"},
      {"the last KiB below 4 GiB", 4 * GiB - 1024, 512 * MiB, "524288:4194303"},
      // Not wrapped at 32 bits.
      {"6 GiB, 5 GiB available", 6 * GiB, 5 * GiB, "5242880:6291456"},
      {"64 GiB", 64 * GiB, 60 * GiB, "62914560:67108864"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k({{"memory_status", {{"total_phys", c.total}, {"avail_phys", c.avail}}}});
    ASSERT_EQ(WriteMemoryUsage(h), 0);
    EXPECT_EQ(key("control/zyr/memory"), c.memory);
    EXPECT_EQ(store->read("control/zyr/mem_swap"), std::nullopt);
  }
  vm->fault("memory.status", {0, -1});
  ASSERT_EQ(WriteMemoryUsage(h), 0);
  EXPECT_EQ(key("control/zyr/memory"), "error");
}

sim::json adapter(int index, const std::string &mac, const std::string &ip, uint64_t big = 0) {
  return {{"index", index},
          {"mac", mac},
          {"description", "Xen PV Network Device"},
          {"ipv4", {ip}},
          {"gateway", "10.0.0.1"},
          {"counters",
           {{"out_octets", big ? big : 5000}, {"in_octets", big ? big : 7000}, {"out_ucast", big ? big / 2 : 40},
            {"out_nucast", big ? big / 2 : 2}, {"in_ucast", big ? big : 50}}}};
}

std::string mac_of(int i) {
  char mac[18];
  snprintf(mac, sizeof(mac), "00:16:3e:00:01:%02x", i);
  return mac;
}

TEST_F(W2kReport, AdapterItemsOfMatchingRowsOnly) {
  const std::string a = "[00:16:3e:5a:00:01-10.0.0.5-<5000:7000>-<42:50>]";
  const std::string b = "[00:16:3e:5a:00:02-192.168.1.20-<5000:7000>-<42:50>]";
  sim::json A = adapter(11, "00:16:3e:5a:00:01", "10.0.0.5"), B = adapter(12, "00:16:3e:5a:00:02", "192.168.1.20");
  sim::json wireless = adapter(13, "00:16:3e:5a:00:03", "172.16.0.2");
  wireless["type"] = 71;
  sim::json renumbered = A, missing = A, loopback = A, wide = A;
  renumbered["if_index"] = 21;
  missing["in_if_table"] = false;
  loopback["description"] = "Microsoft Loopback Adapter";
  wide["counters"]["out_octets"] = 4294967296ull + 5000;
  sim::json sixteen = sim::json::array();
  std::string fifteen;
  for (int i = 1; i <= 16; ++i) {
    sixteen.push_back(adapter(100 + i, mac_of(i), "10.0.1." + std::to_string(i)));
    if (i <= 15) fifteen += "[" + mac_of(i) + "-10.0.1." + std::to_string(i) + "-<5000:7000>-<42:50>]";
  }
  struct Case {
    const char *name;
    sim::json adapters;
    std::string vif;
  } cases[] = {
      {"two adapters and a wireless one", {A, B, wireless}, a + b},
      {"no Ethernet adapter", {wireless}, "0"},
      {"another index in the interface table", {renumbered, B}, b},
      {"no interface row", {missing, B}, b},
      {"a loopback adapter is an Ethernet adapter too", {loopback}, a},
      {"32-bit counters", {wide}, a},
      {"the 16th Ethernet adapter", sixteen, fifteen},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k({{"adapters", c.adapters}});
    WriteShared(&g_exinfo, 12);  // gateways and loss in the current build; none here
    ASSERT_EQ(do_network_proc(h), 0);
    EXPECT_EQ(key("control/zyr/vif"), c.vif);
    EXPECT_EQ(store->read("control/zyr/vif_extra1"), std::nullopt);
    EXPECT_EQ(store->read("control/zyr/networkloss"), std::nullopt);
  }
  vm->fault("iphlp.if_table", {0, -1, 31});
  EXPECT_EQ(do_network_proc(h), -1);
}

// The build reads the adapter list and the interface table through its two
// wrappers, which refuse a missing buffer or size before the system sees it.
TEST_F(W2kReport, SafeWrappersOfTheListCalls) {
  boot_w2k({{"adapters", {adapter(11, "00:16:3e:5a:00:01", "10.0.0.5")}}});
  ULONG size = 0;
  EXPECT_EQ(SafeGetAdaptersInfo(NULL, &size), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(size, 0u);
  IP_ADAPTER_INFO one;
  EXPECT_EQ(SafeGetAdaptersInfo(&one, NULL), DWORD(ERROR_INVALID_PARAMETER));
  size = sizeof(one);
  ASSERT_EQ(SafeGetAdaptersInfo(&one, &size), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(one.Index, 11u);

  size = 0;
  EXPECT_EQ(SafeGetIfTable(NULL, &size, TRUE), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(size, 0u);
  MIB_IFTABLE small;
  EXPECT_EQ(SafeGetIfTable(&small, NULL, TRUE), DWORD(ERROR_INVALID_PARAMETER));
  size = sizeof(small);
  // The system's own answer: the loopback interface and the adapter need more room.
  EXPECT_EQ(SafeGetIfTable(&small, &size, TRUE), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(size, sizeof(small));
}

// Fifteen items of 76 and 77 characters do not fit one write: the report
// holds the twelve that do, whole, rather than a text the store refuses.
TEST_F(W2kReport, AdapterTextKeepsWholeItemsWithinOneWrite) {
  sim::json adapters = sim::json::array();
  std::vector<std::string> item;
  const uint64_t big = 4000000000ull;
  for (int i = 1; i <= 15; ++i) {
    adapters.push_back(adapter(100 + i, mac_of(i), "10.0.1." + std::to_string(i), big));
    item.push_back("[" + mac_of(i) + "-10.0.1." + std::to_string(i) +
                   "-<4000000000:4000000000>-<4000000000:4000000000>]");
  }
  boot_w2k({{"adapters", adapters}});
  store->write("control/zyr/vif", "stale");
  ASSERT_EQ(do_network_proc(h), 0);
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += item[i];
  EXPECT_EQ(key("control/zyr/vif"), expected);
}

sim::json disk_volume(uint64_t total_mb, uint64_t free_mb, std::vector<int> disks) {
  sim::json extents = sim::json::array();
  for (int d : disks) extents.push_back({{"disk", d}});
  return {{"total_bytes", total_mb * MiB}, {"free_bytes", free_mb * MiB}, {"extents", extents}};
}

// C: on disk 0 (40960 MB, 20000 used), D: on disk 1 (20480 MB, 5000 used).
sim::json two_disks(const char *second_bus) {
  return {{"disks", {{{"size_mb", 40960}, {"vbd", 768}}, {{"size_mb", 20480}, {"vbd", 832}, {"bus", second_bus}}}},
          {"drives", {{"C", "fixed"}, {"D", "fixed"}}},
          {"volumes", {{"C", disk_volume(40000, 20000, {0})}, {"D", disk_volume(20000, 15000, {1})}}}};
}

// n disks of 1024 MB with ids 51712 + 16 i; C: on disk 0 uses 100 MB.
sim::json many_disks(int n) {
  sim::json d = {{"disks", sim::json::array()}, {"volumes", {{"C", disk_volume(1000, 900, {0})}}}};
  for (int i = 0; i < n; ++i) d["disks"].push_back({{"size_mb", 1024}, {"vbd", 51712 + 16 * i}});
  return d;
}

std::string disk_items(int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) s += std::to_string(51712 + 16 * i) + ":1024:" + (i ? "0" : "100") + ";";
  return s;
}

TEST_F(W2kReport, DiskReportItemisesEveryDiskRead) {
  struct Case {
    const char *name;
    sim::json machine;
    std::string disk;
  } cases[] = {
      {"two paravirtual disks", two_disks("vbd"), "0:61440:25000;768:40960:20000;832:20480:5000;"},
      // Only the vbd devices are read.
      {"a disk seen only through the vscsi device", two_disks("vscsi"), "0:61440:25000;768:40960:20000;0:20480:5000;"},
      {"an emulated disk", two_disks("emulated"), "0:61440:25000;768:40960:20000;0:20480:5000;"},
      {"thirteen disks", many_disks(13), "0:13312:100;" + disk_items(0, 12)},
      {"twenty-seven disks: the first 26", many_disks(27), "0:26624:100;" + disk_items(0, 25)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k(c.machine);
    EXPECT_EQ(WriteDiskUsage(h), 0);
    EXPECT_EQ(key("control/zyr/disk"), c.disk);
  }
}

// What the adapter report says when its lists cannot be had; the console of
// that build prints an error code signed. The interface table is asked for
// unsorted, then always again, sorted.
TEST_F(W2kReport, AdapterReportFailureTexts) {
  struct Case {
    const char *name;
    const char *fault;
    sim::FaultRule rule;
    const char *logged;
  } cases[] = {
      {"no room for the adapter list",
       "heap.alloc",
       {0, 1},
       "do_network_proc: Error allocating memory needed to call GetAdaptersinfo"},
      {"no room for the interface table",
       "heap.alloc",
       {1, 1},
       "GetNicTh: Error allocating memory needed to call GetIfTable"},
      {"interface table refused", "iphlp.if_table", {0, -1, 31}, "GetNicTh: GetIfTable failed with error: 31"},
      {"an error code with the top bit set",
       "iphlp.if_table",
       {0, -1, 0xC0000001},
       "GetNicTh: GetIfTable failed with error: -1073741823"},
      // The second, sorted ask goes on with the first buffer, which the
      // loopback interface and the adapter do not fit.
      {"the unsorted ask refused", "iphlp.if_table", {0, 1, 31}, "GetNicTh: GetIfTable failed with error: 122"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k({{"adapters", {adapter(11, "00:16:3e:5a:00:01", "10.0.0.5")}}});
    vm->fault(c.fault, c.rule);
    EXPECT_EQ(do_network_proc(h), -1);
    EXPECT_EQ(log_messages(*vm), std::vector<std::string>{c.logged});
  }
}

// Only CD-ROM drives are passed over; each volume's one extent is asked for,
// its disk number told, and a volume whose extent cannot be read leaves the
// other disks' figures as they are.
TEST_F(W2kReport, DiskReportDrivesAndExtents) {
  // C: 20000 MB used on disk 0; D: a CD-ROM on disk 1; E: a removable drive,
  // 1000 MB used on disk 1; F: on both disks, or on disk 0 alone.
  auto machine = [](const std::vector<int> &f_disks) -> sim::json {
    return {{"disks", {{{"size_mb", 40960}, {"vbd", 768}}, {{"size_mb", 20480}, {"vbd", 832}}}},
            {"drives", {{"C", "fixed"}, {"D", "cdrom"}, {"E", "removable"}, {"F", "fixed"}}},
            {"volumes",
             {{"C", disk_volume(40000, 20000, {0})},
              {"D", disk_volume(3000, 2000, {1})},
              {"E", disk_volume(2000, 1000, {1})},
              {"F", disk_volume(5000, 4500, f_disks)}}}};
  };
  struct Case {
    const char *name;
    std::vector<int> f_disks;
    const char *fault;
    sim::FaultRule rule;
    std::vector<std::string> logged;
  } cases[] = {
      {"F: on two disks",
       {0, 1},
       nullptr,
       {},
       {"GenDiskUsageString: Disk number: 0", "GenDiskUsageString: Disk number: 1",
        "getDynDisk: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS Error: 234"}},
      // The third volume asked (F:) fails with a code that has its top bit set.
      {"an error code with the top bit set",
       {0},
       "volume.extents",
       {2, 1, 0x80070005},
       {"GenDiskUsageString: Disk number: 0", "GenDiskUsageString: Disk number: 1",
        "getDynDisk: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS Error: -2147024891"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k(machine(c.f_disks));
    if (c.fault) vm->fault(c.fault, c.rule);
    EXPECT_EQ(WriteDiskUsage(h), 0);
    EXPECT_EQ(key("control/zyr/disk"), "0:61440:21000;768:40960:20000;832:20480:1000;");
    EXPECT_EQ(log_messages(*vm), c.logged);
  }
}

}  // namespace
