// Disk offline in-process: a request taken from the index key to diskpart and
// the flag, against the machine's disks, volumes and open handles.
#include <windows.h>

#include <string>
#include <vector>

#include "monitor/disks/disk_offline.h"
#include "monitor_fixture.h"
#include "xenstore/xenbus.h"

using namespace monitor_test;

namespace {

const uint64_t MiB = 1 << 20;
const char kFolder[] = "C:\\Program Files (x86)\\Hollinpack";

sim::json volume(int disk) {
  return {{"total_bytes", 1024 * MiB}, {"free_bytes", 512 * MiB}, {"extents", {{{"disk", disk}}}}};
}

// C: on disk 0, D: on disk 1, E: and F: on disk 2; Volume1 and Volume10 are
// the volumes of E: and F: as their open handles name them.
sim::json three_disks() {
  return {
      {"disks",
       {{{"size_mb", 40960}, {"vbd", 768}}, {{"size_mb", 20480}, {"vbd", 832}}, {{"size_mb", 20480}, {"vbd", 896}}}},
      {"drives", {{"C", "fixed"}, {"D", "fixed"}, {"E", "fixed"}, {"F", "fixed"}}},
      {"volumes", {{"C", volume(0)}, {"D", volume(1)}, {"E", volume(2)}, {"F", volume(2)}}}};
}

class DiskOffline : public ::testing::Test {
 protected:
  void boot(const sim::json &change) {
    h_.reset();
    store.reset();
    sim::json d = three_disks();
    d.merge_patch(change);
    vm = std::make_unique<sim::host::TempMachine>(machine(d));
    vm->enter();
    store = std::make_unique<sim::xen::XenStore>(vm->dir());
    store->write("control/zyr/disk-mapinfo", "3-768:0-832:1-896:2");
    h_ = std::make_unique<Connection>();
  }
  // One request as the main loop's worker serves it.
  void request(const std::string &index) {
    store->write("control/zyr/offline-disk-index", index);
    do_offline_disk(nullptr);
  }
  std::vector<std::string> controls() {
    std::vector<std::string> out;
    for (auto &r : vm->records("volume_controls"))
      out.push_back(r["volume"].get<std::string>() + ":" + r["control"].get<std::string>() +
                    (r["ok"].get<bool>() ? "" : "!"));
    return out;
  }
  std::vector<std::string> diskpart_runs() {
    std::vector<std::string> out;
    for (auto &p : vm->records("processes"))
      if (p.value("script", "") == "diskpart.exe") out.push_back(p["command_line"]);
    return out;
  }
  struct Connection {
    xenbus_handle h = open_xenbus_device();
    ~Connection() {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  };
  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  std::unique_ptr<Connection> h_;
};

TEST_F(DiskOffline, DiskTakenOffline) {
  boot(sim::json::object());
  request("2");
  EXPECT_EQ(controls(), (std::vector<std::string>{"E:media_removal", "E:lock", "E:dismount", "E:unlock",
                                                  "F:media_removal", "F:lock", "F:dismount", "F:unlock"}));
  EXPECT_EQ(vm->get_file(std::string(kFolder) + "\\offline.txt"), std::string("select disk 2\r\noffline DISK\r\n"));
  auto runs = diskpart_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "\"C:\\Windows\\System32\\cmd.exe\" /C \"\"C:\\Windows\\System32\\diskpart.exe\" /s \"" +
                         std::string(kFolder) + "\\offline.txt\" >> \"" + kFolder + "\\offline.log\"\"");
  EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), std::vector<std::string>{"1"});
  EXPECT_TRUE(logged(*vm, "OfflineDisk: =========2 end=========="));
}

TEST_F(DiskOffline, IndexValues) {
  struct Case {
    const char *value;
    bool acts;
  } cases[] = {{"2", true},   {"0", false},   {"offline_disk_token", false}, {"ENOENT", false}, {"", false},
               {"-2", false}, {"128", false}, {"4294967298", false},         {" 2x", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.value);
    boot(sim::json::object());
    request(c.value);
    EXPECT_EQ(diskpart_runs().size(), c.acts ? 1u : 0u);
  }
  boot(sim::json::object());
  request("128");
  EXPECT_TRUE(logged(*vm, "do_offline_disk: Disk 128 has no entry in the disk table; nothing is done."));
}

TEST_F(DiskOffline, DisksTheSystemNeedsAreRefused) {
  const char *memory = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  struct Case {
    const char *name;
    sim::json change;
    const char *index;
  } cases[] = {
      {"C: on disk 1", {{"volumes", {{"C", volume(1)}}}}, "1"},
      {"a page file on E:",
       {{"registry",
         {{memory,
           {{"PagingFiles",
             {{"type", "REG_MULTI_SZ"}, {"data", {"C:\\pagefile.sys 0 0", "E:\\pagefile.sys 0 0"}}}}}}}}},
       "2"},
      {"Windows installed on D:", {{"windows_dir", "D:\\Windows"}}, "1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.change);
    request(c.index);
    EXPECT_TRUE(controls().empty());
    EXPECT_TRUE(diskpart_runs().empty());
    EXPECT_TRUE(values_of(*store, "control/zyr/offline-disk-flag").empty());
  }
}

TEST_F(DiskOffline, VolumeHeldOpenIsNotDismounted) {
  boot({{"open_handles", {{{"pid", 1400}, {"path", "E:\\data\\orders.db"}}}},
        {"processes", {{{"pid", 1400}, {"name", "orders.exe"}}}}});
  request("2");
  EXPECT_EQ(controls(), (std::vector<std::string>{"E:media_removal", "E:lock!", "F:media_removal", "F:lock",
                                                  "F:dismount", "F:unlock"}));
}

TEST_F(DiskOffline, FlagOnlyWhenDiskpartSucceeded) {
  struct Case {
    const char *name;
    sim::json change;
    bool cmd_fails;
    size_t runs;
    std::vector<std::string> flag;
  } cases[] = {
      {"diskpart ends with 0", sim::json::object(), false, 1, {"1"}},
      {"diskpart ends with 1", {{"programs", {{"diskpart.exe", {{"exit_code", 1}}}}}}, false, 1, {}},
      {"cmd.exe does not start: four tries", sim::json::object(), true, 0, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.change);
    if (c.cmd_fails) vm->fault("process.create", {0, -1, ERROR_FILE_NOT_FOUND});
    request("2");
    EXPECT_EQ(diskpart_runs().size(), c.runs);
    EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), c.flag);
  }
  int failures = 0;
  for (auto &m : log_messages(*vm)) failures += m.rfind("invokeExeFile: InvokeExeFile", 0) == 0;
  EXPECT_EQ(failures, 4);
}

TEST_F(DiskOffline, ScriptOnlyInAProtectedFolder) {
  boot({{"file_security", {{kFolder, {{"owner", "S-1-5-21-1-2-3-1001"}}}}}});
  request("2");
  EXPECT_FALSE(vm->get_file(std::string(kFolder) + "\\offline.txt"));
  EXPECT_TRUE(diskpart_runs().empty());
  EXPECT_TRUE(values_of(*store, "control/zyr/offline-disk-flag").empty());
}

}  // namespace
