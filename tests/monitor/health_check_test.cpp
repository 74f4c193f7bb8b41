// The health check in-process: a healthy machine, then one item broken at a
// time in check and in repair mode; the mounted-device list; the repairs'
// outside programs.
#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "monitor/upgrade/dvd_check.h"
#include "monitor/upgrade/health_check.h"
#include "in_process.h"
#include "sim/core/registry_store.h"
#include "xenstore/xenbus.h"

using namespace monitor_test;

namespace {

const char kBin[] = "C:\\Program Files (x86)\\Hollinpack\\bin\\";
const char kMounted[] = "HKLM\\SYSTEM\\MountedDevices";
const char kWinlogon[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// "CdRomQEMU" in UTF-16LE within the data of a mounted device.
const char kEmulated[] = "hex:5C003F003F005C0049004400450023004300640052006F006D00510045004D0055005F00";
const char kOtherDrive[] = "hex:0102030405060708";

sim::json healthy() {
  sim::json files = sim::json::object();
  for (const char *exe : {"QxZYRUpgrade.exe", "guestwatch.exe", "ZYRUpgradeService.exe", "devcon.exe", "DPInst.exe"})
    files[std::string(kBin) + exe] = "exe";
  files["C:\\Program Files (x86)\\Hollinpack\\drivers\\pv.inf"] = "inf";
  files["C:\\Program Files (x86)\\Hollinpack\\temp\\.keep"] = "";
  files["D:\\UpgradeInfo.ini"] = "[upgrade]\r\n";
  sim::json system = {"cmd.exe",      "xcopy.exe",    "ping.exe",     "attrib.exe",  "fc.exe",
                      "find.exe",     "findstr.exe",  "taskkill.exe", "cscript.exe", "sc.exe",
                      "regsvr32.exe", "winlogon.exe", "gpscript.exe", "net.exe"};
  return {
      {"drives", {{"C", "fixed"}, {"D", "cdrom"}}},
      {"volumes", {{"D", {{"total_bytes", 4194304}, {"free_bytes", 0}, {"available_bytes", 0}, {"ready", true}}}}},
      {"system_programs", system},
      {"files", files},
      {"processes", {{{"pid", 1300}, {"name", "QxZYRUpgrade.exe"}, {"path", std::string(kBin) + "QxZYRUpgrade.exe"}}}},
      {"service_states", {{"ZYRGrade", "running"}}},
      {"device_volumes", {{"\\Device\\CdRom0", "\\\\?\\Volume{cd0}\\"}}},
      {"registry",
       {{"HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZYRGrade", {{"Start", 2}}},
        {kMounted,
         {{"\\DosDevices\\C:", {{"type", "REG_BINARY"}, {"data", kOtherDrive}}},
          {"\\DosDevices\\D:", {{"type", "REG_BINARY"}, {"data", kEmulated}}}}},
        {kWinlogon, sim::json::object()},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\"
         "{42B5FAAE-6536-11D2-AE5A-0000F87571E3}",
         sim::json::object()},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", {{"SystemRoot", "C:\\Windows"}}},
        {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
         {{"PATH",
           {{"type", "REG_EXPAND_SZ"},
            {"data", "%SystemRoot%\\system32;%SystemRoot%;C:\\Windows\\System32\\Wbem;C:\\Tools"}}}}}}},
  };
}

sim::json merged(sim::json a, const sim::json &b) {
  a.merge_patch(b);
  return a;
}

class HealthCheck : public InProcess {
 protected:
  void boot(const sim::json &change) {
    sim::json d = healthy();
    d.merge_patch(change);
    InProcess::boot(d);
    g_trayRepaired = false;
    g_allocationRepaired = false;
  }
  std::string run(int mode) {
    char result[260] = {0};
    do_heathcheck(h, mode, result);
    EXPECT_EQ(store->read("control/zyr/upgrade/inspect-result").value_or(""), result);
    return result;
  }
};

TEST_F(HealthCheck, OneItemBrokenAtATime) {
  const sim::json no_tray = {{"processes", sim::json::array()}};
  const sim::json stopped = {{"service_states", {{"ZYRGrade", "stopped"}}}};
  const sim::json no_dvd_value = {{"registry", {{kMounted, {{"\\DosDevices\\D:", nullptr}}}}}};
  struct Case {
    const char *name;
    sim::json change;
    const char *check, *repair;
  } cases[] = {
      {"healthy", sim::json::object(), "0:0:0:0:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:0:0:0:0"},
      {"tray program not running", no_tray, "1:0:0:0:0:0:0:0:0:0:0", "2:0:0:0:0:0:0:0:0:0:0"},
      {"tray program fails its start", merged(no_tray, {{"programs", {{"QxZYRUpgrade.exe", {{"exit_code", 5}}}}}}),
       "1:0:0:0:0:0:0:0:0:0:0", "1:0:0:0:0:0:0:0:0:0:0"},
      {"service stopped, net start starts it", merged(stopped, {{"net_start_runs", {"ZYRGrade"}}}),
       "0:1:0:0:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:0:0:0:0"},
      {"service stopped for good", stopped, "0:1:0:0:0:0:0:0:0:0:0", "0:1:0:0:0:0:0:0:0:0:0"},
      {"no emulated drive in the mounted devices", no_dvd_value, "0:0:1:1:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:0:0:0:0"},
      {"the letter is not a CD-ROM drive",
       {{"drives", {{"D", "fixed"}}}},
       "0:0:0:1:0:0:0:0:0:0:0",
       "0:0:0:0:0:0:0:0:0:0:0"},
      {"allocation policy 1",
       {{"registry", {{kWinlogon, {{"AllocateCDRoms", "1"}}}}}},
       "0:0:0:0:1:0:0:0:0:0:0",
       "0:0:0:0:2:0:0:0:0:0:0"},
      {"allocation policy 10 holds a 0",
       {{"registry", {{kWinlogon, {{"AllocateCDRoms", "10"}}}}}},
       "0:0:0:0:0:0:0:0:0:0:0",
       "0:0:0:0:0:0:0:0:0:0:0"},
      {"less than 100 MB free on C:",
       {{"volumes",
         {{"C", {{"total_bytes", 1LL << 30}, {"free_bytes", 99LL << 20}, {"available_bytes", 99LL << 20}}}}}},
       "0:0:0:0:0:3:0:0:0:0:0",
       "0:0:0:0:0:3:0:0:0:0:0"},
      {"no medium: the copy test is not run",
       {{"volumes", {{"D", {{"ready", false}}}}}},
       "0:0:0:0:0:0:0:0:0:0:0",
       "0:0:0:0:0:0:0:0:0:0:0"},
      {"no UpgradeInfo.ini on the medium",
       {{"files", {{"D:\\UpgradeInfo.ini", nullptr}}}},
       "0:0:0:0:0:0:1:0:0:0:0",
       "0:0:0:0:0:0:1:0:0:0:0"},
      {"PATH without Wbem",
       {{"registry",
         {{"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
           {{"PATH",
             {{"type", "REG_EXPAND_SZ"},
              {"data", "%SystemRoot%\\system32;%SystemRoot%;C:\\Windows\\System32\\Wbem\\"}}}}}}}},
       "0:0:0:0:0:0:0:1:0:0:0",
       "0:0:0:0:0:0:0:1:0:0:0"},
      {"devcon.exe missing",
       {{"files", {{std::string(kBin) + "devcon.exe", nullptr}}}},
       "0:0:0:0:0:0:0:0:1:0:0",
       "0:0:0:0:0:0:0:0:1:0:0"},
      {"gpscript.exe missing",
       {{"system_programs",
         {"cmd.exe", "xcopy.exe", "ping.exe", "attrib.exe", "fc.exe", "find.exe", "findstr.exe", "taskkill.exe",
          "cscript.exe", "sc.exe", "regsvr32.exe", "winlogon.exe", "net.exe"}}},
       "0:0:0:0:0:0:0:0:0:1:0",
       "0:0:0:0:0:0:0:0:0:1:0"},
      {"findstr.exe missing",
       {{"system_programs",
         {"cmd.exe", "xcopy.exe", "ping.exe", "attrib.exe", "fc.exe", "find.exe", "taskkill.exe", "cscript.exe",
          "sc.exe", "regsvr32.exe", "winlogon.exe", "gpscript.exe", "net.exe"}}},
       "0:0:0:0:0:0:0:0:0:0:1",
       "0:0:0:0:0:0:0:0:0:0:1"},
  };
  for (auto &c : cases) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (mode ? ", repair" : ", check"));
      boot(c.change);
      EXPECT_EQ(run(mode), mode ? c.repair : c.check);
    }
  }
}

TEST_F(HealthCheck, RepairsStartProgramsDirectlyByFullPath) {
  boot({{"processes", sim::json::array()},
        {"service_states", {{"ZYRGrade", "stopped"}}},
        {"registry", {{kMounted, {{"\\DosDevices\\D:", nullptr}}}}}});
  run(1);
  std::string tray = std::string("\"") + kBin + "QxZYRUpgrade.exe\" -i";
  std::string devcon = std::string("\"") + kBin + "devcon.exe\" enable \"IDE\\CDROMQEMU_QEMU_DVD-ROM*\"";
  EXPECT_EQ(started_commands(*vm),
            (std::vector<std::string>{tray, "\"C:\\Windows\\System32\\net.exe\" start ZYRGrade", devcon, devcon}));
  // The first free letter after C: and D: is E:.
  auto mounts = vm->records("mount_points");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["mount_point"], "E:\\");
  EXPECT_EQ(mounts[0]["volume"], "\\\\?\\Volume{cd0}\\");
  EXPECT_TRUE(logged(*vm, "AllocateCdromLetter: Mount the DVD-ROM drive at E: done."));
}

TEST_F(HealthCheck, RepairMarksHoldForLaterRequests) {
  boot({{"processes", sim::json::array()}, {"registry", {{kWinlogon, {{"AllocateCDRoms", "1"}}}}}});
  EXPECT_EQ(run(1), "2:0:0:0:2:0:0:0:0:0:0");
  // Written as Winlogon reads it: "0" and its terminating NUL.
  auto value = sim::reg::get_value(vm->dir(), kWinlogon, "AllocateCDRoms");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->data.size(), 2 * sizeof(uint16_t));
  EXPECT_TRUE(logged(*vm, "CheckGroupPolicy: AllocateCDRoms was \"1\"; set to 0."));
  sim::reg::set_sz(vm->dir(), kWinlogon, "AllocateCDRoms", "1", true);
  EXPECT_EQ(run(0), "2:0:0:0:2:0:0:0:0:0:0");
  size_t starts = started_commands(*vm).size();
  EXPECT_EQ(run(1), "2:0:0:0:2:0:0:0:0:0:0");
  EXPECT_EQ(started_commands(*vm).size(), starts);
}

TEST_F(HealthCheck, OutsideProgramThatNeverEndsIsNotWaitedForForever) {
  boot({{"processes", sim::json::array()}, {"programs", {{"QxZYRUpgrade.exe", {{"hang", true}}}}}});
  EXPECT_EQ(run(1), "1:0:0:0:0:0:0:0:0:0:0");
  EXPECT_FALSE(g_trayRepaired);
}

TEST_F(HealthCheck, SystemProgramsAreLookedForInTheSystemFolder) {
  sim::json files = sim::json::object();
  for (const char *exe : {"cmd.exe", "xcopy.exe", "ping.exe", "attrib.exe", "fc.exe", "find.exe", "findstr.exe",
                          "taskkill.exe", "cscript.exe", "sc.exe", "regsvr32.exe", "winlogon.exe"})
    files[std::string("C:\\WINNT\\System32\\") + exe] = "exe";
  boot({{"windows_dir", "C:\\WINNT"},
        {"os", {{"major", 5}, {"minor", 2}}},
        {"system_programs", sim::json::array()},
        {"files", files}});
  EXPECT_EQ(CheckUpdateCmd(), 0);
  // On Windows Server 2003 the machinery has no gpscript.exe.
  EXPECT_EQ(CheckUpdateGroupPolicy(), 0);
  boot({{"system_programs", sim::json::array()}});
  EXPECT_EQ(CheckUpdateGroupPolicy(), 1);
  EXPECT_TRUE(logged(*vm, "CheckUpdateGroupPolicy: No exe C:\\Windows\\System32\\winlogon.exe."));
}

TEST_F(HealthCheck, MountedDevices) {
  struct Case {
    const char *name;
    sim::json values;  // of SYSTEM\MountedDevices; null: no key
    const char *drive;
  } cases[] = {
      {"emulated drive at D:",
       {{"\\DosDevices\\C:", {{"type", "REG_BINARY"}, {"data", kOtherDrive}}},
        {"\\DosDevices\\D:", {{"type", "REG_BINARY"}, {"data", kEmulated}}}},
       "D:"},
      {"emulated drive after others",
       {{"\\DosDevices\\C:", {{"type", "REG_BINARY"}, {"data", kOtherDrive}}},
        {"\\DosDevices\\E:", {{"type", "REG_BINARY"}, {"data", kOtherDrive}}},
        {"\\DosDevices\\F:", {{"type", "REG_BINARY"}, {"data", kEmulated}}}},
       "F:"},
      {"only a volume name holds it",
       {{"\\??\\Volume{1}", {{"type", "REG_BINARY"}, {"data", kEmulated}}}},
       "cdrom-error"},
      {"other drives only", {{"\\DosDevices\\C:", {{"type", "REG_BINARY"}, {"data", kOtherDrive}}}}, "cdrom-error"},
      {"empty key", sim::json::object(), "cdrom-error"},
      {"no key", nullptr, "reg-error"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(sim::json::object());
    sim::reg::delete_tree(vm->dir(), kMounted);
    if (!c.values.is_null()) {
      sim::reg::create_key(vm->dir(), kMounted);
      for (auto &v : c.values.items()) {
        std::string hex = v.value()["data"].get<std::string>().substr(4);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
          bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        sim::reg::set_value(vm->dir(), kMounted, v.key(), REG_BINARY, bytes);
      }
    }
    char drive[kCdromNameSize];
    GetCdromSymbolName(drive);
    EXPECT_STREQ(drive, c.drive);
  }
}

// The repairs run the maker's programs as LocalSystem: only from a bin
// folder, and only a program, that no one but SYSTEM, the administrators and
// TrustedInstaller can change, and only below folders that no one else can
// point elsewhere. On a guest whose Program Files is not on C:, anyone can
// create the fixed paths. The machine's root and Program Files are as Windows
// has them: users may add folders to the root, TrustedInstaller owns Program
// Files and has full control of the folders below (Power Users may change
// them before Vista).
TEST_F(HealthCheck, RepairsRunOnlyProtectedPrograms) {
  const std::string install = "C:\\Program Files (x86)\\Hollinpack";
  const std::string bin = install + "\\bin";
  const std::string planted = "C:\\Program Files\\Hollinpack";
  const sim::json user_owned = {{"owner", "S-1-5-21-1-2-3-1001"}};
  const sim::json as_installed = sim::json::object();
  auto users_may = [](DWORD mask) {
    return sim::json{{"dacl",
                      {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}},
                       {{"sid", "Administrators"}, {"mask", 0x1F01FF}},
                       {{"sid", "Users"}, {"mask", 0x1200A9 | mask}}}}};
  };
  const sim::json users_write = {
      {"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}}, {{"sid", "Users"}, {"mask", 0x1201BF}}}}};
  const std::string tray = "\"" + bin + "\\QxZYRUpgrade.exe\" -i";
  const std::string devcon = "\"" + bin + "\\devcon.exe\" enable \"IDE\\CDROMQEMU_QEMU_DVD-ROM*\"";
  const std::string below = "RepairUpgradeTray: " + bin + "\\QxZYRUpgrade.exe lies below ";
  enum Layout { kAsInstalled, kBinIsAJunction, kInstallFolderIsAJunction };
  struct Case {
    const char *name;
    sim::json change;
    Layout layout;
    const char *repair;
    std::vector<std::string> started;
    std::string logged;
  } cases[] = {
      {"installed as usual", sim::json::object(), kAsInstalled, "2:0:0:0:0:0:0:0:0:0:0", {tray, devcon, devcon}, ""},
      // Power Users may change them there, and make themselves
      // administrators anyway.
      {"installed as usual on Windows Server 2003",
       {{"os", {{"name", "Windows Server 2003 R2 Enterprise x64 Edition"}, {"major", 5}, {"minor", 2}}}},
       kAsInstalled,
       "2:0:0:0:0:0:0:0:0:0:0",
       {tray, devcon, devcon},
       ""},
      // 32-bit Windows has no such folder: whoever made it, users may add
      // to it.
      {"a Program Files (x86) made on 32-bit Windows XP",
       {{"os", {{"name", "Microsoft Windows XP Professional"}, {"major", 5}, {"minor", 1}, {"arch", "x86"}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       "RepairUpgradeTray: C:\\Program Files (x86)\\Hollinpack\\bin\\QxZYRUpgrade.exe is not protected; it is not "
       "run."},
      {"the bin folder belongs to a user",
       {{"file_security", {{bin, user_owned}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       "RepairUpgradeTray: C:\\Program Files (x86)\\Hollinpack\\bin\\QxZYRUpgrade.exe is not protected; it is not "
       "run."},
      {"users may write to devcon.exe",
       {{"file_security", {{bin + "\\devcon.exe", users_write}}}},
       kAsInstalled,
       "2:0:1:1:0:0:0:0:0:0:0",
       {tray},
       "EnableCdrom: C:\\Program Files (x86)\\Hollinpack\\bin\\devcon.exe is not protected; it is not run."},
      {"the bin folder is a junction", sim::json::object(), kBinIsAJunction, "1:0:1:1:0:0:0:0:0:0:0", {}, ""},
      // The first folder's copies are passed over for the installed ones;
      // item 9 looks at the first folder that exists.
      {"copies planted under C:\\Program Files",
       {{"files", {{planted + "\\bin\\QxZYRUpgrade.exe", "planted"}, {planted + "\\bin\\devcon.exe", "planted"}}},
        {"file_security", {{planted, user_owned}}}},
       kAsInstalled,
       "2:0:0:0:0:0:0:0:1:0:0",
       {tray, devcon, devcon},
       "EnableCdrom: C:\\Program Files\\Hollinpack\\bin\\devcon.exe is not protected; it is not run."},
      // Folders above bin: whoever may rename or replace one, or change who
      // may, can put other programs on the way.
      {"the install folder belongs to a user",
       {{"file_security", {{install, user_owned}, {bin, as_installed}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       below + install + ", which is not protected; it is not run."},
      {"Program Files (x86) belongs to a user",
       {{"file_security", {{"C:\\Program Files (x86)", user_owned}, {install, as_installed}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       below + "C:\\Program Files (x86), which is not protected; it is not run."},
      {"users may delete what the install folder holds",
       {{"file_security", {{install, users_may(0x40)}, {bin, as_installed}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       below + install + ", which is not protected; it is not run."},
      {"users may rename the install folder",
       {{"file_security", {{install, users_may(DELETE)}, {bin, as_installed}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       below + install + ", which is not protected; it is not run."},
      {"users may change the root's security",
       {{"file_security", {{"C:\\", users_may(WRITE_DAC)}, {install, as_installed}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       below + "C:\\, which is not protected; it is not run."},
      {"users may take Program Files (x86) over",
       {{"file_security", {{"C:\\Program Files (x86)", users_may(GENERIC_ALL)}, {install, as_installed}}}},
       kAsInstalled,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       below + "C:\\Program Files (x86), which is not protected; it is not run."},
      // Adding new entries (files, folders, their attributes) moves none
      // that is on the way.
      {"users may add to every folder above bin",
       {{"file_security",
         {{"C:\\", users_may(0x116)},
          {"C:\\Program Files (x86)", users_may(0x116)},
          {install, users_may(0x116)},
          {bin, as_installed}}}},
       kAsInstalled,
       "2:0:0:0:0:0:0:0:0:0:0",
       {tray, devcon, devcon},
       ""},
      {"the install folder is a junction",
       sim::json::object(),
       kInstallFolderIsAJunction,
       "1:0:1:1:0:0:0:0:0:0:0",
       {},
       below + install + ", which is not protected; it is not run."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(merged({{"processes", sim::json::array()}, {"registry", {{kMounted, {{"\\DosDevices\\D:", nullptr}}}}}},
                c.change));
    if (c.layout != kAsInstalled) {
      const std::string &link = c.layout == kBinIsAJunction ? bin : install;
      std::filesystem::rename(vm->file(link), vm->file(link + "_target"));
      std::filesystem::create_directory_symlink(vm->file(link + "_target"), vm->file(link));
    }
    EXPECT_EQ(run(1), c.repair);
    EXPECT_EQ(started_commands(*vm), c.started);
    if (!c.logged.empty()) EXPECT_TRUE(logged(*vm, c.logged)) << ::testing::PrintToString(log_messages(*vm));
  }
}

// Between the test of the path and the start, whoever controls a folder on
// the way puts a junction to a program of theirs in its place: the repair
// must not have taken such a path.
TEST_F(HealthCheck, RepairPathRepointedAfterTheTestRunsNothing) {
  const std::string program_files = "C:\\Program Files (x86)";
  const std::string install = program_files + "\\Hollinpack";
  const std::string theirs = "C:\\Users\\Public\\tools";
  enum Layout { kFolder, kJunction };
  struct Case {
    const char *name;
    sim::json security;
    Layout layout;
  } cases[] = {
      // Program Files lies on another volume: a user made this one.
      {"Program Files (x86) belongs to a user",
       {{program_files, {{"owner", "S-1-5-21-1-2-3-1001"}}}, {install, sim::json::object()}},
       kFolder},
      {"users may delete and rename in Program Files (x86)",
       {{program_files,
         {{"dacl",
           {{{"sid", "Administrators"}, {"mask", 0x1F01FF}}, {{"sid", "Users"}, {"mask", 0x1200A9 | 0x40 | 0x6}}}}}},
        {install, sim::json::object()}},
       kFolder},
      {"the install folder is a junction", sim::json::object(), kJunction},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"processes", sim::json::array()},
          {"files", {{theirs + "\\bin\\QxZYRUpgrade.exe", "theirs"}}},
          {"file_security", c.security}});
    if (c.layout == kJunction) {
      std::filesystem::rename(vm->file(install), vm->file("C:\\Hollinpack"));
      std::filesystem::create_directory_symlink(vm->file("C:\\Hollinpack"), vm->file(install));
    }
    vm->fault("process.create", sim::FaultRule::holding());
    auto repair = std::async(std::launch::async, [] { return RepairUpgradeTray(); });
    // A repair that took the path stands at its start: the way is changed now.
    bool held = false;
    for (int i = 0; i < 6000 && !held; ++i) {
      if (repair.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
      held = sim::held_at(vm->dir(), "process.create") > 0;
    }
    if (held) {
      if (std::filesystem::is_symlink(vm->file(install))) std::filesystem::remove(vm->file(install));
      else std::filesystem::rename(vm->file(install), vm->file(install + ".old"));
      std::filesystem::create_directory_symlink(vm->file(theirs), vm->file(install));
    }
    sim::clear_fault(vm->dir(), "process.create");
    EXPECT_FALSE(repair.get());
    EXPECT_FALSE(held);
    EXPECT_EQ(started_commands(*vm), std::vector<std::string>{});
    EXPECT_FALSE(g_trayRepaired);
  }
}

// The way down to a program that passed the check is held until it has
// started: even one who kept a handle from before its security was changed
// cannot rename a folder on the way and put another in its place.
TEST_F(HealthCheck, RepairHoldsTheWayUntilTheProgramHasStarted) {
  const std::string install = "C:\\Program Files (x86)\\Hollinpack";
  boot({{"processes", sim::json::array()}});
  vm->fault("process.create", sim::FaultRule::holding());
  auto repair = std::async(std::launch::async, [] { return RepairUpgradeTray(); });
  ASSERT_TRUE(sim::wait_held(vm->dir(), "process.create", 1, 60000));
  struct Case {
    const char *name;
    std::string from, to;
  } cases[] = {
      {"the install folder", install, install + ".old"},
      {"the bin folder", install + "\\bin", install + "\\bin.old"},
      {"the program", install + "\\bin\\QxZYRUpgrade.exe", install + "\\bin\\old.exe"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(MoveFileExA(c.from.c_str(), c.to.c_str(), 0));
  }
  sim::clear_fault(vm->dir(), "process.create");
  EXPECT_TRUE(repair.get());
  EXPECT_EQ(started_commands(*vm), std::vector<std::string>{"\"" + install + "\\bin\\QxZYRUpgrade.exe\" -i"});
  // Let go of once it has run.
  EXPECT_TRUE(MoveFileExA(install.c_str(), (install + ".old").c_str(), 0));
}

TEST_F(HealthCheck, MediumCopyTest) {
  boot({{"volumes", {{"D", {{"ready", false}}}}}});
  EXPECT_EQ(CheckISOSize("D:"), 1);
  EXPECT_TRUE(logged(*vm, "CheckISOSize: Get cdrom size timeout, try 6"));
  boot(sim::json::object());
  vm->fault("file.write", {0, 1});
  EXPECT_EQ(TestISOCopy("D:"), 0);
  EXPECT_TRUE(logged(*vm, "TestISOCopy: Copy src file D:\\UpgradeInfo.ini retry"));
  EXPECT_TRUE(logged(*vm, "TestISOCopy: Get dest file C:\\UpgradeInfo.ini, and will delete it."));
  EXPECT_FALSE(vm->get_file("C:\\UpgradeInfo.ini"));
}

// A user who may create files in the root of C: (Windows 2000, or a C: made
// before Vista on a machine whose Windows lies on another drive) puts a hard
// link or a symbolic link to a file the user may only read at the copy's
// name. That file is neither written nor deleted; the link loses its name,
// and the retry copies into a file of the monitor's own, so that the link
// stops the copy test no longer than its maker keeps putting it back.
TEST_F(HealthCheck, MediumCopyNeverWritesThroughALink) {
  const std::string system = "C:\\Windows\\System32\\drivers\\xenbus.sys";
  struct Case {
    const char *name;
    bool hard;
  } cases[] = {{"a hard link", true}, {"a symbolic link", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"files", {{system, "the system's driver"}}}});
    const std::string link = vm->dir() + "/c/UpgradeInfo.ini";
    if (c.hard) ASSERT_TRUE(CreateHardLinkA("C:\\UpgradeInfo.ini", system.c_str(), nullptr));
    else ASSERT_EQ(symlink(vm->file(system).c_str(), link.c_str()), 0);
    EXPECT_EQ(TestISOCopy("D:"), 0);
    EXPECT_TRUE(logged(*vm, "TestISOCopy: Copy src file D:\\UpgradeInfo.ini retry"));
    EXPECT_TRUE(logged(*vm, "TestISOCopy: Get dest file C:\\UpgradeInfo.ini, and will delete it."));
    EXPECT_EQ(vm->get_file(system).value_or("deleted"), "the system's driver");
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "neither the link nor the copy stays";
  }
}

}  // namespace
