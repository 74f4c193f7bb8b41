// The disk reports: the host's disk map and the classic report from the
// Plug and Play registry, against the machine's disks and volumes.
#include <windows.h>

#include <string>
#include <vector>

#include "monitor/disks/disk_map.h"
#include "monitor/disks/disk_map_report.h"
#include "monitor/disks/disk_usage.h"
#include "monitor/disks/volume_extents.h"
#include "report_fixture.h"

using namespace monitor_test;
namespace reg = sim::reg;

namespace {

// Machine descriptions give volume sizes in MB; this turns them into the byte counts the simulated
// volumes report.
const uint64_t MiB = 1 << 20;

// One extent is made per entry of disks, so {1, 1} is two extents on disk 1 and {1, 0} is a volume
// spanning disks 1 and 0. Used space in the reports is total minus free: volume(40000, 20000, {0})
// counts 20000 MB against disk 0.
sim::json volume(uint64_t total_mb, uint64_t free_mb, std::vector<int> disks) {
  sim::json extents = sim::json::array();
  for (int d : disks) extents.push_back({{"disk", d}});
  return {{"total_bytes", total_mb * MiB}, {"free_bytes", free_mb * MiB}, {"extents", extents}};
}

// Two paravirtual disks: C: on disk 0 (40960 MB, 20000 used), D: on disk 1
// (20480 MB, 5000 used).
sim::json two_disks() {
  // Report sizes come from the disks' size_mb and used space from the volumes. The expected first
  // item is therefore 0:61440:25000 (40960 + 20480 MB, with 20000 + 5000 MB used).
  return {{"disks", {{{"size_mb", 40960}, {"vbd", 768}}, {{"size_mb", 20480}, {"vbd", 832}}}},
          {"drives", {{"C", "fixed"}, {"D", "fixed"}}},
          {"volumes", {{"C", volume(40000, 20000, {0})}, {"D", volume(20000, 15000, {1})}}}};
}

// n disks of 1024 MB with ids 51712 + 16 i; C: on disk 0 uses 100 MB.
sim::json many_disks(int n) {
  // C: uses 1000 - 900 = 100 MB, all on disk 0, so every other disk reports 0 used.
  sim::json d = {{"disks", sim::json::array()}, {"volumes", {{"C", volume(1000, 900, {0})}}}};
  for (int i = 0; i < n; ++i) d["disks"].push_back({{"size_mb", 1024}, {"vbd", 51712 + 16 * i}});
  return d;
}

// Uses the same ids as many_disks, e.g. map_of(2) is "2-51712:0-51728:1".
std::string map_of(int n) {
  std::string m = std::to_string(n);
  for (int i = 0; i < n; ++i) m += "-" + std::to_string(51712 + 16 * i) + ":" + std::to_string(i);
  return m;
}

// Expected items for disks first to last: each is 1024 MB, and only disk 0 carries C:'s 100 MB.
// The 31- and 62-disk cases show one slot holding 30 items, with the first slot's total item added
// on top.
std::string items_of(int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) s += std::to_string(51712 + 16 * i) + ":1024:" + (i ? "0" : "100") + ";";
  return s;
}

using DiskReport = ReportTest;

// ParseDiskMap returns 0 or -1. A field that does not parse is skipped but still counted against
// the leading count. A map with fewer fields than its count is refused, so "3-768:0-832-:1" (three
// fields) keeps one item while "3-768:0-832:1" (two fields) fails.
TEST_F(DiskReport, DiskMapParsing) {
  struct Case {
    const char *name;
    const char *map;
    int result;
    std::vector<std::pair<uint64_t, DWORD>> items;
  } cases[] = {
      {"two disks", "2-768:0-832:1", 0, {{768, 0}, {832, 1}}},
      {"no disks", "0", 0, {}},
      {"empty fields", "2--768:0---832:1-", 0, {{768, 0}, {832, 1}}},
      {"entries beyond the count", "1-768:0-832:1", 0, {{768, 0}}},
      {"index 127", "1-768:127", 0, {{768, 127}}},
      {"largest id", "1-18446744073709551615:3", 0, {{18446744073709551615ull, 3}}},
      {"index 128", "1-768:128", -1, {}},
      {"huge index", "1-768:99999999999999999999", -1, {}},
      // "-" separates fields: "768:-1" is the entry "768:" and the field "1".
      {"index -1", "1-768:-1", 0, {}},
      {"without index", "3-768:0-832-:1", 0, {{768, 0}}},
      {"trailing text", "2-768:0x-832:1", 0, {{832, 1}}},
      {"id overflow", "1-18446744073709551616:0", 0, {}},
      {"short map", "3-768:0-832:1", -1, {}},
      {"count above 128", "129-768:0", -1, {}},
      {"count beyond 8 bits", "258-768:0-832:1", -1, {}},
      {"count not a number", "x-768:0", -1, {}},
      {"empty", "", -1, {}},
      {"ENOENT", "ENOENT", -1, {}},
  };
  // Parsing needs no disks, so an empty machine is enough.
  boot(sim::json::object());
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    DiskMapParse parsed;
    // On an unexpected result the case stops here, so parsed.items is never read after a failure.
    ASSERT_EQ(ParseDiskMap(c.map, &parsed), c.result);
    if (c.result != 0) continue;
    ASSERT_EQ(parsed.count, c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(parsed.items[i].vbdId, c.items[i].first);
      EXPECT_EQ(parsed.items[i].diskIndex, c.items[i].second);
    }
  }
}

TEST_F(DiskReport, MapReports) {
  // A failing report writes "error" to all four slots. Each case's keys are compared with this
  // vector to choose the expected return of -1.
  const std::vector<std::string> error(4, "error");
  struct Case {
    const char *name;
    sim::json machine;
    std::string map;  // empty: no map (the store says ENOENT)
    std::vector<std::string> keys;  // disk, disk-ext-1 to -3
  } cases[] = {
      {"two disks", two_disks(), "2-768:0-832:1",
       {"0:61440:25000;768:40960:20000;832:20480:5000;", "", "", ""}},
      {"no disks", two_disks(), "0", {"0:0:0;", "", "", ""}},
      {"index 128", two_disks(), "1-768:128", error},
      {"index -1", two_disks(), "1-768:-1", {"0:0:0;", "", "", ""}},
      {"short map", two_disks(), "3-768:0-832:1", error},
      {"no map", two_disks(), "", error},
      {"entries without an index", two_disks(), "3-768:0-832-:1", {"0:40960:20000;768:40960:20000;", "", "", ""}},
      {"a listed disk that does not exist", two_disks(), "1-896:5", error},
      // A reply carries at most 1007 bytes: a map that long may be the head
      // of a longer one, here of "...-960:12", whose cut names disk 1.
      {"a map as long as a reply", two_disks(), "2-768:0-" + std::string(994, '-') + "960:12", error},
      {"a map one byte shorter", two_disks(), "2-768:0-" + std::string(993, '-') + "832:1",
       {"0:61440:25000;768:40960:20000;832:20480:5000;", "", "", ""}},
      // Any volume of two extents is refused here, even on one disk.
      {"a volume of two extents on one disk",
       [] {
         sim::json d = two_disks();
         // Two extents on the same disk: the classic report accepts this volume, but the map
         // report refuses it.
         d["volumes"]["D"] = volume(20000, 15000, {1, 1});
         return d;
       }(),
       "2-768:0-832:1", error},
      {"a fixed drive on a disk the map does not list", two_disks(), "1-768:0",
       {"0:40960:20000;768:40960:20000;", "", "", ""}},
      {"31 disks", many_disks(31), map_of(31),
       {"0:31744:100;" + items_of(0, 29), items_of(30, 30), "", ""}},
      {"62 disks", many_disks(62), map_of(62),
       {"0:63488:100;" + items_of(0, 29), items_of(30, 59), items_of(60, 60), ""}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.machine);
    // Without this write the map key stays absent and the store answers ENOENT.
    if (!c.map.empty()) store->write("control/zyr/disk-mapinfo", c.map);
    EXPECT_EQ(do_disk_watch_proc_new(h), c.keys == error ? -1 : 0);
    std::vector<std::string> got = {key("control/zyr/disk"), key("control/zyr/disk-ext-1"),
                                    key("control/zyr/disk-ext-2"), key("control/zyr/disk-ext-3")};
    EXPECT_EQ(got, c.keys);
  }
  // A null handle is refused with -1.
  EXPECT_EQ(do_disk_watch_proc_new(NULL), -1);
}

// A slot takes whole items up to what one write carries, so its key is
// written, never left stale.
TEST_F(DiskReport, MapReportCutAtTheStoreLimit) {
  // C: is wholly free, so the total and every item carry 0 used.
  sim::json d = {{"disks", sim::json::array()}, {"volumes", {{"C", volume(1000, 1000, {0})}}}};
  std::string map = "30";
  for (int i = 0; i < 30; ++i) {
    // 2^63 - 1 bytes truncate to 8796093022207 MB per disk; thirty such disks total
    // 263882790666210 MB.
    d["disks"].push_back({{"size_bytes", 9223372036854775807ull}});
    // Ids count down from 2^64 - 1 and are each 20 digits long, which makes every item 37
    // characters.
    map += "-" + std::to_string(18446744073709551615ull - uint64_t(i)) + ":" + std::to_string(i);
  }
  boot(d);
  store->write("control/zyr/disk-mapinfo", map);
  ASSERT_EQ(do_disk_watch_proc_new(h), 0);
  // 30 disks of 8796093022207 MB; 37-character items, 26 of which fit.
  std::string expected = "0:263882790666210:0;";
  // The slot holds the 20-character total plus 26 items, 982 characters in all; a 27th item would
  // make 1019. The four items left over are not carried into disk-ext-1.
  for (int i = 0; i < 26; ++i) expected += std::to_string(18446744073709551615ull - uint64_t(i)) + ":8796093022207:0;";
  EXPECT_EQ(key("control/zyr/disk"), expected);
  EXPECT_EQ(key("control/zyr/disk-ext-1"), "");
}

// E: spans disks 0 and 1 and is refused, which fails the whole report. C: and F: are still
// recorded, while G: is a CD-ROM drive and is not recorded.
TEST_F(DiskReport, RefusedVolumeStillRecordsTheOtherLetters) {
  sim::json d = two_disks();
  d["drives"] = {{"C", "fixed"}, {"E", "fixed"}, {"F", "fixed"}, {"G", "cdrom"}};
  d["volumes"] = {{"C", volume(40000, 20000, {0})},
                  {"E", volume(100, 50, {0, 1})},
                  {"F", volume(20000, 15000, {1})},
                  {"G", volume(600, 0, {1})}};
  boot(d);
  // The count is the process's: other tests of this program refuse volumes too.
  g_spannedVolumeRefusals = 0;
  store->write("control/zyr/disk-mapinfo", "2-768:0-832:1");
  // Over four rounds the refusal is logged three times; resetting the process-wide count above
  // keeps that number independent of earlier tests.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(do_disk_watch_proc_new(h), -1);
    EXPECT_EQ(key("control/zyr/disk"), "error");
    // The table is read only while holding the disk map lock.
    DiskMapLockHolder lock;
    EXPECT_EQ(std::string(diskMapTable[0].letters), "C");
    EXPECT_EQ(std::string(diskMapTable[1].letters), "F");
    // F: on disk 1 uses 20000 - 15000 = 5000 MB.
    EXPECT_EQ(diskMapTable[1].usedMB, 5000u);
  }
  int refusals = 0;
  for (auto &m : log_messages(*vm))
    refusals += m == "list_partition: Guestwatch don't support the partitions of dynamic disk across multiple disks.";
  EXPECT_EQ(refusals, 3);
}

TEST_F(DiskReport, UmountPartition) {
  boot(two_disks());
  // The digit gives 1 and a letter with no drive gives 2. Lowercase 'd' is accepted, and D: then
  // gets media removal, lock, dismount and unlock, in that order.
  EXPECT_EQ(umount_partition('1'), 1);
  EXPECT_EQ(umount_partition('x'), 2);
  EXPECT_EQ(umount_partition('d'), 0);
  std::vector<std::string> controls;
  for (auto &r : vm->records("volume_controls")) controls.push_back(r["volume"].get<std::string>() + ":" +
                                                                     r["control"].get<std::string>());
  EXPECT_EQ(controls, (std::vector<std::string>{"D:media_removal", "D:lock", "D:dismount", "D:unlock"}));
}

TEST_F(DiskReport, ClassicReport) {
  const char *two = "0:61440:25000;768:40960:20000;832:20480:5000;";
  struct Case {
    const char *name;
    sim::json machine;
    std::string disk;
  } cases[] = {
      {"two paravirtual disks", two_disks(), two},
      {"a volume spanning two disks",
       [] {
         sim::json d = two_disks();
         // Extents on disks 1 and 0 make a spanning volume, which the classic report refuses with
         // -1 and "error".
         d["volumes"]["D"] = volume(20000, 15000, {1, 0});
         return d;
       }(),
       "error"},
      {"a volume of two extents on one disk",
       [] {
         sim::json d = two_disks();
         d["volumes"]["D"] = volume(20000, 15000, {1, 1});
         return d;
       }(),
       two},
      {"drive types that do not count",
       [] {
         sim::json d = two_disks();
         // If counted, these CD-ROM, removable, remote and RAM disk volumes on disk 0 would each
         // add 9000 MB used. The expected text is unchanged, so they are not counted.
         d["drives"].update({{"E", "cdrom"}, {"F", "removable"}, {"G", "remote"}, {"H", "ramdisk"}});
         for (const char *l : {"E", "F", "G", "H"}) d["volumes"][l] = volume(9000, 0, {0});
         return d;
       }(),
       two},
      {"a disk seen only through the vscsi device",
       [] {
         sim::json d = two_disks();
         // A disk reached through the vscsi bus still counts as paravirtual.
         d["disks"][1]["bus"] = "vscsi";
         return d;
       }(),
       two},
      {"an emulated disk",
       [] {
         sim::json d = two_disks();
         // An emulated disk is left out of both items and totals, leaving only disk 0's 40960 MB
         // with 20000 MB used.
         d["disks"][1]["bus"] = "emulated";
         return d;
       }(),
       "0:40960:20000;768:40960:20000;"},
      {"no paravirtual disk matched",
       [] {
         sim::json d = two_disks();
         // With no paravirtual disk matched, the report is just an empty total rather than an
         // error.
         d["disks"][0]["bus"] = "emulated";
         d["disks"][1]["bus"] = "emulated";
         return d;
       }(),
       "0:0:0;"},
      {"no vbd key", {{"drives", {{"C", "fixed"}}}}, "error"},
      {"thirteen disks: twelve items, all in the totals", many_disks(13),
       "0:13312:100;" + items_of(0, 11)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.machine);
    // "error" in the table stands for both a return of -1 and the key text.
    EXPECT_EQ(WriteDiskUsage(h), c.disk == "error" ? -1 : 0);
    EXPECT_EQ(key("control/zyr/disk"), c.disk);
  }
  EXPECT_EQ(WriteDiskUsage(NULL), -1);
}

// Registry texts are stored without their NUL; the full prefix still matches.
TEST_F(DiskReport, ClassicReportReadsUnterminatedRegistryTexts) {
  boot(two_disks());
  const std::string vbd = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\xen\\vbd\\";
  // The last argument, false, stores each prefix without a terminating NUL.
  for (auto [device, prefix] : {std::pair{"3&1b0c6e2a&0&768", "4&2a5e3c10&0"}, {"3&1b0c6e2a&0&832", "4&2a5e3c11&0"}})
    reg::set_sz(vm->dir(), vbd + device, "ParentIdPrefix", prefix, false);
  // The disk's enum entry is disk 832's prefix followed by more text. Comparing the whole
  // unterminated prefix still finds the disk.
  reg::set_sz(vm->dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum", "1",
              "SCSI\\Disk&Ven_XEN&Prod_PV_DISK\\4&2a5e3c11&0&000", false);
  EXPECT_EQ(WriteDiskUsage(h), 0);
  EXPECT_EQ(key("control/zyr/disk"), "0:61440:25000;768:40960:20000;832:20480:5000;");
}

}  // namespace
