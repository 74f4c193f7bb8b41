// Disk offline in-process: a request taken from the index key to diskpart and
// the flag, against the machine's disks, volumes and open handles.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "monitor/disks/disk_map_report.h"
#include "monitor/disks/disk_offline.h"
#include "monitor/disks/handle_cleanup.h"
#include "monitor/reports/os_info.h"
#include "monitor/base/monitor_state.h"
#include "in_process.h"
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

class DiskOffline : public InProcess {
 protected:
  void boot(const sim::json &change) {
    sim::json d = three_disks();
    d.merge_patch(change);
    InProcess::boot(d);
    store->write("control/zyr/disk-mapinfo", "3-768:0-832:1-896:2");
  }
  // One request as the offline worker serves it.
  void request(const std::string &index) {
    store->write("control/zyr/offline-disk-index", index);
    ServeOfflineRequest(h);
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
};

TEST_F(DiskOffline, DiskTakenOffline) {
  boot(sim::json::object());
  request("2");
  // Every volume locked before any is dismounted.
  EXPECT_EQ(controls(), (std::vector<std::string>{"E:media_removal", "E:lock", "F:media_removal", "F:lock",
                                                  "E:dismount", "E:unlock", "F:dismount", "F:unlock"}));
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
  auto page_files = [&](const char *value, std::vector<std::string> files) {
    return sim::json{{"registry", {{memory, {{value, {{"type", "REG_MULTI_SZ"}, {"data", files}}}}}}}};
  };
  // The boot files' partition: no letter, named by its device.
  auto boot_files_on = [](int disk, const char *named) {
    return sim::json{
        {"volumes", {{"boot", {{"extents", {{{"disk", disk}}}}, {"device", "\\Device\\HarddiskVolume1"}}}}},
        {"registry", {{"HKLM\\SYSTEM\\Setup", {{"SystemPartition", named}}}}}};
  };
  struct Case {
    const char *name;
    sim::json change;
    const char *index;
    const char *refusal;  // logged; NULL: the disk is taken offline
  } cases[] = {
      {"C: on disk 1", {{"volumes", {{"C", volume(1)}}}}, "1",
       "Disk 1 holds part of the Windows volume (C:\\Windows), which the system needs; it is not taken offline."},
      {"C: spanned over disks 0 and 1",
       {{"volumes", {{"C", {{"total_bytes", 1024 * MiB}, {"free_bytes", 512 * MiB},
                            {"extents", {{{"disk", 0}}, {{"disk", 1}}}}}}}}},
       "1", "Disk 1 holds part of the Windows volume (C:\\Windows), which the system needs; it is not taken offline."},
      {"Windows installed on D:", {{"windows_dir", "D:\\Windows"}}, "1",
       "Disk 1 holds part of the Windows volume (D:\\Windows), which the system needs; it is not taken offline."},
      {"a page file on E:", page_files("PagingFiles", {"C:\\pagefile.sys 0 0", "E:\\pagefile.sys 0 0"}), "2",
       "Disk 2 holds part of a page file's volume (E:\\pagefile.sys), which the system needs; it is not taken "
       "offline."},
      {"a page file the system placed on F:", page_files("ExistingPageFiles", {"\\??\\F:\\pagefile.sys"}), "2",
       "Disk 2 holds part of a page file's volume (F:\\pagefile.sys), which the system needs; it is not taken "
       "offline."},
      {"a page file on a volume mounted in a folder",
       [&] {
         sim::json d = page_files("PagingFiles", {"C:\\swap\\pagefile.sys 0 0"});
         d["volumes"] = {{"swap", {{"mount_folders", {"C:\\swap"}}, {"extents", {{{"disk", 1}}}}}}};
         return d;
       }(),
       "1",
       "Disk 1 holds part of a page file's volume (C:\\swap\\pagefile.sys), which the system needs; it is not taken "
       "offline."},
      {"the boot files on disk 1", boot_files_on(1, "\\Device\\HarddiskVolume1"), "1",
       "Disk 1 holds part of the boot files' volume (\\Device\\HarddiskVolume1), which the system needs; it is not "
       "taken offline."},
      {"the boot files on no volume found", boot_files_on(1, "\\Device\\HarddiskVolume7"), "2",
       "No volume is the boot files' device \\Device\\HarddiskVolume7; disk 2 is not taken offline."},
      {"the boot files and the page files on other disks",
       [&] {
         sim::json d = boot_files_on(1, "\\device\\harddiskvolume1");
         d.merge_patch(page_files("PagingFiles", {"?:\\pagefile.sys", "C:\\pagefile.sys 0 0", "Q:\\pagefile.sys"}));
         return d;
       }(),
       "2", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.change);
    request(c.index);
    if (!c.refusal) {
      EXPECT_EQ(diskpart_runs().size(), 1u);
      EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), std::vector<std::string>{"1"});
      continue;
    }
    EXPECT_TRUE(logged(*vm, std::string("DiskHoldsSystemVolume: ") + c.refusal)) << ::testing::PrintToString(log_messages(*vm));
    EXPECT_TRUE(controls().empty());
    EXPECT_TRUE(diskpart_runs().empty());
    EXPECT_TRUE(values_of(*store, "control/zyr/offline-disk-flag").empty());
  }
}

TEST_F(DiskOffline, VolumeThatCannotBeLockedKeepsTheDiskOnline) {
  struct Case {
    const char *name;
    sim::json change;
    std::vector<std::string> controls;
    const char *held;
  } cases[] = {
      {"E: held open", {{"open_handles", {{{"pid", 1400}, {"path", "E:\\data\\orders.db"}}}}},
       {"E:media_removal", "E:lock!"}, "E:\\"},
      // The volumes locked so far are let go again, none dismounted.
      {"F: held open", {{"open_handles", {{{"pid", 1400}, {"path", "F:\\orders.db"}}}}},
       {"E:media_removal", "E:lock", "F:media_removal", "F:lock!", "E:unlock"}, "F:\\"},
      // A volume of the disk without a letter counts as well.
      {"a volume mounted in a folder held open",
       {{"volumes", {{"data", {{"mount_folders", {"C:\\data"}}, {"extents", {{{"disk", 2}}}}}}}},
        {"open_handles", {{{"pid", 1400}, {"path", "C:\\data\\orders.db"}}}}},
       {"E:media_removal", "E:lock", "F:media_removal", "F:lock", "data:media_removal", "data:lock!", "E:unlock",
        "F:unlock"},
       "C:\\data\\"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json change = c.change;
    change.merge_patch({{"processes", {{{"pid", 1400}, {"name", "orders.exe"}}}}});
    boot(change);
    request("2");
    EXPECT_EQ(controls(), c.controls);
    EXPECT_TRUE(diskpart_runs().empty());
    EXPECT_TRUE(values_of(*store, "control/zyr/offline-disk-flag").empty());
    EXPECT_TRUE(logged(*vm, std::string("OfflineDisk: ") + c.held +
                                " cannot be locked; disk 2 is not taken offline."))
        << ::testing::PrintToString(log_messages(*vm));
  }
}

// A volume whose extents cannot be read may lie on the disk and would stay
// mounted there: nothing is taken offline and no flag written. A DVD-ROM
// drive's volume has no extents and lies on no disk.
TEST_F(DiskOffline, VolumeWhoseDisksCannotBeToldKeepsTheDiskOnline) {
  const sim::json data = {{"volumes", {{"data", {{"mount_folders", {"C:\\data"}}, {"extents", {{{"disk", 2}}}}}}}}};
  const sim::json dvd = {{"volumes", {{"dvd", {{"device", "\\Device\\CdRom0"}}}}}};
  struct Case {
    const char *name;
    sim::json change;
    const char *failing;  // the volume whose extents request fails; NULL: none
    const char *shown;    // the volume as the refusal names it; NULL: taken offline
  } cases[] = {
      {"E: of the disk", sim::json::object(), "E", "E:\\"},
      {"F: of the disk", sim::json::object(), "F", "F:\\"},
      {"a volume mounted in a folder", data, "data", "C:\\data\\"},
      {"D: of another disk", sim::json::object(), "D", "D:\\"},
      {"a DVD-ROM drive beside the disks", dvd, nullptr, nullptr},
  };
  for (bool server2003 : {false, true}) {
    for (auto &c : cases) {
      // Server 2003's full pass finds the file handle type once per process,
      // which its own test below looks for.
      if (server2003 && !c.shown) continue;
      SCOPED_TRACE(std::string(c.name) + (server2003 ? ", Windows Server 2003" : ""));
      boot(c.change);
      if (c.failing) vm->fault(std::string("volume.extents.") + c.failing, {0, -1});
      WriteShared(&g_isWin2003, server2003 ? 1 : 0);
      request("2");
      WriteShared(&g_isWin2003, 0);
      size_t cleanups = 0;
      for (auto &p : vm->records("processes"))
        cleanups += p["command_line"].get<std::string>().find("mountvol.exe") != std::string::npos;
      if (!c.shown) {
        EXPECT_EQ(diskpart_runs().size(), 1u);
        EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), std::vector<std::string>{"1"});
        continue;
      }
      EXPECT_TRUE(logged(*vm, std::string("ListDiskVolumes: The disks of the volume ") + c.shown +
                                  " cannot be told; disk 2 is not taken offline."))
          << ::testing::PrintToString(log_messages(*vm));
      EXPECT_TRUE(controls().empty());
      EXPECT_TRUE(diskpart_runs().empty());
      EXPECT_EQ(cleanups, 0u);
      EXPECT_TRUE(values_of(*store, "control/zyr/offline-disk-flag").empty());
    }
  }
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
      // Waited for as long as the other outside programs (a minute), then
      // left to run: no second diskpart beside it. At 500 times real time
      // the wait takes an eighth of a second, and diskpart runs on for an
      // hour of the machine's time (seven seconds), so that the test still
      // finds it running after a loaded machine has starved it for seconds.
      {"diskpart that does not end", {{"time_scale", 500}, {"programs", {{"diskpart.exe", {{"run_ms", 3600000}}}}}},
       false, 1, {}},
      {"cmd.exe does not start: four tries", sim::json::object(), true, 0, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.change);
    if (c.cmd_fails) vm->fault("process.create", {0, -1, ERROR_FILE_NOT_FOUND});
    request("2");
    EXPECT_EQ(diskpart_runs().size(), c.runs);
    EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), c.flag);
    if (c.change.contains("programs") && c.change["programs"]["diskpart.exe"].contains("run_ms")) {
      EXPECT_TRUE(logged(*vm, "invokeExeFile: " + diskpart_runs()[0] + " did not end within 60000 ms."));
      // It still reads its script: the script and the way to it stay held
      // until diskpart has ended.
      const std::string script = std::string(kFolder) + "\\offline.txt";
      EXPECT_FALSE(MoveFileExA(script.c_str(), (script + ".old").c_str(), 0));
      EXPECT_FALSE(MoveFileExA(kFolder, "C:\\Program Files (x86)\\Hollinpack.old", 0));
      EXPECT_TRUE(store->wait_until(
          [&] { return MoveFileExA(kFolder, "C:\\Program Files (x86)\\Hollinpack.old", 0) != 0; },
          std::chrono::seconds(60)));
    }
  }
  int failures = 0;
  for (auto &m : log_messages(*vm)) failures += m.rfind("invokeExeFile: InvokeExeFile", 0) == 0;
  EXPECT_EQ(failures, 4);
}

// The disk table's lock is never held across a store request: a report
// waiting for the host's map keeps no offline waiting behind it.
TEST_F(DiskOffline, ReportWaitingForTheStoreHoldsNoOfflineBack) {
  boot(sim::json::object());
  store->write("control/zyr/offline-disk-index", "2");
  auto map_reads = [&] {
    std::vector<int> conns;
    for (auto &r : store->requests())
      if (r.type == sim::xen::XS_READ && r.path() == "control/zyr/disk-mapinfo") conns.push_back(r.conn);
    return conns;
  };
  // The report's read of the map gets no answer until its connection drops.
  store->miss_reply(sim::xen::XS_READ, "control/zyr/disk-mapinfo");
  xenbus_handle reporting = open_xenbus_device();
  ASSERT_NE(reporting, INVALID_HANDLE_VALUE);
  std::thread report([&] { do_disk_watch_proc_new(reporting); });
  ASSERT_TRUE(store->wait_until([&] { return map_reads().size() == 1; }, std::chrono::seconds(60)));
  auto offline = std::async(std::launch::async, [&] { return ServeOfflineRequest(h); });
  bool served = offline.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  store->disconnect(map_reads()[0]);
  report.join();
  CloseHandle(reporting);
  EXPECT_TRUE(served);
  EXPECT_EQ(offline.get(), 1);
  EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), std::vector<std::string>{"1"});
}

TEST_F(DiskOffline, ScriptOnlyInAProtectedFolder) {
  boot({{"file_security", {{kFolder, {{"owner", "S-1-5-21-1-2-3-1001"}}}}}});
  request("2");
  EXPECT_FALSE(vm->get_file(std::string(kFolder) + "\\offline.txt"));
  EXPECT_TRUE(diskpart_runs().empty());
  EXPECT_TRUE(values_of(*store, "control/zyr/offline-disk-flag").empty());
}

// diskpart runs as LocalSystem and reads its script by the path it is given,
// from a folder fixed on C:, where any user may create Program Files (x86)
// when Windows lives on another drive. Between the check and diskpart's
// reading of the script, whoever can renames the checked folder away and
// puts a junction to a folder of theirs in its place: diskpart must never
// read their script, nor the flag say "1" for it. An administrator's folder
// that a user still holds a handle to from before its security was changed
// is played by a rename through the sim, which only sharing stops.
TEST_F(DiskOffline, ScriptFolderSwappedBeforeDiskpartReadsIt) {
  const std::string theirs = "C:\\Users\\Public\\disk";
  const std::string ours = "select disk 2\r\noffline DISK\r\n";
  const std::string planted = "select disk 0\r\nclean\r\n";
  struct Case {
    const char *name;
    sim::json security;
    bool runs;  // diskpart runs with our script and the flag is written
    const char *refusal;
  } cases[] = {
      {"Program Files (x86) belongs to a user",
       {{"C:\\Program Files (x86)", {{"owner", "S-1-5-21-1-2-3-1001"}}}, {kFolder, sim::json::object()}}, false,
       "do_offline_disk: C:\\Program Files (x86)\\Hollinpack lies below C:\\Program Files (x86), which is not "
       "protected; no partitioning script is written there."},
      {"users may rename in Program Files (x86)",
       {{"C:\\Program Files (x86)",
         {{"dacl",
           {{{"sid", "Administrators"}, {"mask", 0x1F01FF}}, {{"sid", "Users"}, {"mask", 0x1200A9 | 0x40}}}}}},
        {kFolder, sim::json::object()}},
       false,
       "do_offline_disk: C:\\Program Files (x86)\\Hollinpack lies below C:\\Program Files (x86), which is not "
       "protected; no partitioning script is written there."},
      {"every folder protected", sim::json::object(), true, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"file_security", c.security}, {"files", {{theirs + "\\offline.txt", planted}}}});
    store->write("control/zyr/offline-disk-index", "2");
    vm->fault("process.create", sim::FaultRule::holding());
    auto served = std::async(std::launch::async, [&] { return ServeOfflineRequest(h); });
    bool held = false;
    while (!held && served.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      held = sim::held_at(vm->dir(), "process.create") > 0;
    bool renamed = false;
    if (held) {
      // diskpart may read it sharing no writing; nobody may write it.
      const std::string script = std::string(kFolder) + "\\offline.txt";
      HANDLE reader = CreateFileA(script.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
      HANDLE writer = CreateFileA(script.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING, 0, NULL);
      EXPECT_NE(reader, INVALID_HANDLE_VALUE);
      EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
      if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
      if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
      renamed = MoveFileExA(kFolder, "C:\\Program Files (x86)\\Hollinpack.old", 0);
      std::error_code e;
      if (renamed) std::filesystem::create_directory_symlink(vm->file(theirs), vm->file(kFolder), e);
    }
    sim::clear_fault(vm->dir(), "process.create");
    EXPECT_EQ(served.get(), c.runs ? 1 : 0);
    EXPECT_FALSE(renamed);
    std::vector<std::string> read;
    for (auto &p : vm->records("processes"))
      if (p.value("script", "") == "diskpart.exe") read.push_back(p["script_text"].is_string() ? p["script_text"] : "");
    EXPECT_EQ(read, c.runs ? std::vector<std::string>{ours} : std::vector<std::string>{});
    EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"),
              c.runs ? std::vector<std::string>{"1"} : std::vector<std::string>{});
    if (c.refusal) EXPECT_TRUE(logged(*vm, c.refusal)) << ::testing::PrintToString(log_messages(*vm));
    // Let go of once diskpart has ended.
    if (c.runs) EXPECT_TRUE(MoveFileExA(kFolder, "C:\\Program Files (x86)\\Hollinpack.old", 0));
  }
}

// A script or log that is another name of a system file is not written
// through; the name gets a file of the monitor's own, and the disk goes
// offline.
TEST_F(DiskOffline, ScriptOrLogThatIsALinkIsNotWrittenThrough) {
  for (const char *name : {"offline.txt", "offline.log"}) {
    SCOPED_TRACE(name);
    boot({{"files", {{"C:\\Windows\\System32\\config\\data", "kept"}}}});
    const std::string link = std::string(kFolder) + "\\" + name;
    std::filesystem::create_hard_link(vm->file("C:\\Windows\\System32\\config\\data"), vm->file(link));
    request("2");
    EXPECT_EQ(vm->get_file("C:\\Windows\\System32\\config\\data"), std::string("kept"));
    EXPECT_EQ(diskpart_runs().size(), 1u);
    EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), std::vector<std::string>{"1"});
  }
}

}  // namespace

namespace {

// Windows Server 2003: the processes holding files on the disk's volumes are
// ended, then the mount points removed. E: (\Device\HarddiskVolume1) is the
// disk's; F: (\Device\HarddiskVolume10) lies on another disk.
sim::json server2003() {
  const std::string self = std::to_string(getpid());
  return {{"volumes", {{"F", volume(1)}}},
          {"dos_devices", {{"E:", "\\Device\\HarddiskVolume1"}, {"F:", "\\Device\\HarddiskVolume10"}}},
          {"processes",
           {{{"pid", 4}, {"name", "System"}, {"system", true}},
            {{"pid", 500}, {"name", "csrss.exe"}, {"path", "C:\\Windows\\System32\\csrss.exe"}},
            {{"pid", 1400}, {"name", "app.exe"}, {"path", "C:\\Apps\\app.exe"}},
            {{"pid", 1500}, {"name", "other.exe"}, {"path", "C:\\Apps\\other.exe"}},
            {{"pid", 1600}, {"name", "explorer.exe"}, {"path", "C:\\Windows\\explorer.exe"}},
            {{"pid", 1700}, {"name", "reader.exe"}, {"path", "C:\\Apps\\reader.exe"}}}},
          {"open_handles",
           {{{"pid", 4}, {"path", "E:\\$Mft"}},
            {{"pid", 500}, {"path", "E:\\x"}},
            {{"pid", getpid()}, {"path", "E:\\own.log"}},
            {{"pid", 1500}, {"path", "F:\\logs\\a.txt"}},
            {{"pid", 1600}, {"path", "E:\\"}},
            {{"pid", 1700}, {"path", "E:\\shared.dat"}, {"access", 0x0012019F}},
            {{"pid", 1400}, {"path", "E:\\data\\orders.db"}}}}};
}

std::set<std::string> ended_pids(const sim::host::TempMachine &vm) {
  std::set<std::string> out;
  for (auto &p : vm.records("processes")) {
    std::string line = p["command_line"];
    if (line.find("taskkill.exe\" /F /PID ") != std::string::npos) out.insert(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

TEST_F(DiskOffline, Server2003EndsOnlyTheHoldersOfTheDisksVolumes) {
  struct Case {
    const char *state;  // device/vbd/896/state three seconds after the flag
    std::vector<std::string> flag;
  } cases[] = {{"6", {"1"}}, {"4", {"1", "1"}}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.state);
    boot(server2003());
    WriteShared(&g_isWin2003, 1);
    store->write("device/vbd/896/state", c.state);
    request("2");
    WriteShared(&g_isWin2003, 0);
    EXPECT_EQ(ended_pids(*vm), std::set<std::string>{"1400"});
    int mountvol = 0;
    for (auto &p : vm->records("processes"))
      mountvol += p["command_line"] == "\"C:\\Windows\\System32\\mountvol.exe\" E: /D";
    EXPECT_EQ(mountvol, c.flag.size() == 2 ? 2 : 1);
    EXPECT_TRUE(diskpart_runs().empty());
    EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), c.flag);
    // Found from the probe handle once, and kept.
    if (c.flag.size() == 1) EXPECT_TRUE(logged(*vm, "GetFileHandleType: Success get OS_File_Handle_Type is 37."));
  }
}

// Every volume the extents find on the disk is let go of: a spanned or
// mirrored one whose first extent lies on another disk, one mounted in a
// folder. A step that fails keeps the flag from saying "1"; in the repeat
// pass as well. pid 1400 holds a file on such a volume, "dynamo" (1800) one
// on F:, which lies on disk 1.
TEST_F(DiskOffline, Server2003LetsGoOfEveryVolumeOfTheDisk) {
  const std::string mountvol = "\"C:\\Windows\\System32\\mountvol.exe\" ";
  const sim::json holders = {{"processes",
                              {{{"pid", 1400}, {"name", "app.exe"}, {"path", "C:\\Apps\\app.exe"}},
                               {{"pid", 1800}, {"name", "dynamo.exe"}, {"path", "C:\\Apps\\dynamo.exe"}}}},
                             {"volumes", {{"F", volume(1)}}},
                             {"dos_devices", {{"E:", "\\Device\\HarddiskVolume1"}, {"F:", "\\Device\\HarddiskVolume10"}}}};
  auto volume_over = [](std::vector<int> disks, const char *device) {
    sim::json extents = sim::json::array();
    for (int d : disks) extents.push_back({{"disk", d}});
    return sim::json{{"total_bytes", 1024 * MiB}, {"free_bytes", 512 * MiB}, {"extents", extents}, {"device", device}};
  };
  auto held_on = [](const char *path) { return sim::json{{{"pid", 1400}, {"path", path}}, {{"pid", 1800}, {"path", "F:\\x"}}}; };
  struct Case {
    const char *name;
    sim::json change;
    const char *state;  // device/vbd/896/state three seconds after the flag
    std::set<std::string> ended;
    std::vector<std::string> mount_points_removed;
    std::vector<std::string> flag;
  } cases[] = {
      {"a volume spanned over disks 1 and 2",
       {{"drives", {{"G", "fixed"}}},
        {"volumes", {{"E", volume(0)}, {"G", volume_over({1, 2}, "\\Device\\HarddiskVolume5")}}},
        {"open_handles", held_on("G:\\db\\orders.db")}},
       "6", {"1400"}, {"G: /D"}, {"1"}},
      {"a volume mirrored on disks 1 and 2",
       {{"drives", {{"G", "fixed"}}},
        {"volumes", {{"E", volume(0)}, {"G", volume_over({1, 2}, "\\Device\\HarddiskVolume5")}}},
        {"open_handles", held_on("G:\\db\\orders.db")}},
       "4", {"1400", "1800"}, {"G: /D", "G: /D"}, {"1", "1"}},
      {"a volume mounted in a folder",
       {{"volumes", {{"E", volume(0)}, {"data", {{"mount_folders", {"C:\\data"}}, {"extents", {{{"disk", 2}}}},
                                                 {"device", "\\Device\\HarddiskVolume7"}}}}},
        {"open_handles", held_on("C:\\data\\orders.db")}},
       "6", {"1400"}, {"\"C:\\data\\\\\" /D"}, {"1"}},
      {"a holder that cannot be ended",
       {{"programs", {{"taskkill.exe", {{"exit_code", 1}}}}}, {"open_handles", held_on("E:\\orders.db")}},
       "6", {"1400"}, {}, {}},
      {"a mount point that cannot be removed",
       {{"programs", {{"mountvol.exe", {{"exit_code", 1}}}}}, {"open_handles", held_on("E:\\orders.db")}},
       "6", {"1400"}, {"E: /D"}, {}},
      // A quote in the folder's ANSI name would add options of its own.
      {"a folder mount whose name holds a quote",
       {{"volumes", {{"E", volume(0)}, {"data", {{"mount_folders", {"C:\\x\" /N \""}}, {"extents", {{{"disk", 2}}}},
                                                 {"device", "\\Device\\HarddiskVolume7"}}}}}},
       "6", {}, {}, {}},
      // Drive C: is never touched, whatever the system drive is.
      {"a volume of the disk mounted at C:",
       {{"windows_dir", "D:\\Windows"}, {"volumes", {{"C", volume(2)}, {"D", volume(0)}, {"E", volume(1)}}},
        {"open_handles", held_on("C:\\orders.db")}},
       "6", {}, {}, {}},
      // The repeat pass ends "dynamo" at once; it does not end.
      {"a repeat pass that fails",
       {{"programs", {{"taskkill.exe", {{"exit_code", 1}}}}}, {"open_handles", held_on("F:\\y")}},
       "4", {"1800"}, {"E: /D"}, {"1"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json change = holders;
    change.merge_patch(c.change);
    boot(change);
    WriteShared(&g_isWin2003, 1);
    store->write("device/vbd/896/state", c.state);
    request("2");
    WriteShared(&g_isWin2003, 0);
    EXPECT_EQ(ended_pids(*vm), c.ended);
    std::vector<std::string> removed;
    for (auto &p : vm->records("processes")) {
      std::string line = p["command_line"];
      if (line.rfind(mountvol, 0) == 0) removed.push_back(line.substr(mountvol.size()));
    }
    EXPECT_EQ(removed, c.mount_points_removed);
    EXPECT_TRUE(diskpart_runs().empty());
    EXPECT_EQ(values_of(*store, "control/zyr/offline-disk-flag"), c.flag);
  }
}

TEST_F(DiskOffline, Server2003NeverTouchesDriveC) {
  boot(server2003());
  EXPECT_EQ(unplug_listhandle("c:", 0), -1);
  EXPECT_EQ(unplug_listhandle("C:", 1), -1);
  EXPECT_EQ(unplug_listhandle(nullptr, 0), -1);
  EXPECT_TRUE(logged(*vm, "unplug_listhandle: Invalid parameters."));
  EXPECT_TRUE(ended_pids(*vm).empty());
}

}  // namespace
