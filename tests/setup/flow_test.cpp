// Setup run as a program on simulated machines: which flow it takes, what it
// shows and starts, what it stages and its exit code.
#include <gtest/gtest.h>

#include <windows.h>

#include <unistd.h>

#include <set>
#include <string.h>

#include "setup_fixture.h"

using namespace setup_test;
using sim::json;

namespace {

const char kConfirmUpgrade[] = "The subsequent operation will upgrade the PV driver. Are you sure to continue?";
const char kConfirmInstall[] = "The subsequent operation will install the PV driver. Are you sure to continue?";
const char kUpgradeDone[] =
    "Replacement installation succeeded. Restart the OS to make the new version to take effect.";
const char kInstallDone[] = "Installation succeeded. Restart the OS to make the new version to take effect.";
const char kTooOld[] = "The PV driver version does not support the replacement installation function.";
const char kSame[] = "PV driver of the same version already exists.";
const char kLowSpace[] = "The remaining space of the system partition is insufficient.";
const char kXenPciAbnormal[] = "XenPCI registry key is abnormal, exit installation.";
const char kPackage[] = "\"C:\\media\\PVDriver\\pvdriver-win2019-64bit.exe\" ";
const char kScript[] = "\"C:\\zyrtools_temp\\pvdriver\\shutdown.bat\"";

enum Outcome { kNothing, kPackageStarted, kRegistered, kScriptRun };

TEST(SetupFlow, InstallFlagsVersionsSpaceAndQuiet) {
  struct Case {
    const char *name;
    std::vector<json> desc;
    std::vector<std::string> args;
    std::vector<int> answers;
    int exit_code;
    std::vector<std::string> boxes;
    Outcome outcome;
    bool reboot;
    const char *log_line;
  } cases[] = {
      {"fresh install, quiet: the package gets the arguments", {}, {"/quiet"}, {}, 0, {}, kPackageStarted, false,
       "System don't install PV Driver!"},
      {"fresh install without a package for this Windows",
       {{{"files", {{"C:\\media\\PVDriver\\pvdriver-win2019-64bit.exe", nullptr}}}}}, {}, {}, 1, {}, kNothing, false,
       "FindNextFile blResult is 0"},
      {"upgrade confirmed, reboot accepted", {installed("true", "2.5.0.100")}, {}, {IDYES, IDOK}, 0,
       {kConfirmUpgrade, kUpgradeDone}, kRegistered, true, "[upgrade] install upgrade files succeed!"},
      {"upgrade declined", {installed("true", "2.5.0.100")}, {}, {IDNO}, 1, {kConfirmUpgrade}, kNothing, false,
       "[upgrade] User cancel the manual upgrade!"},
      {"reboot postponed: still a success", {installed("true", "2.5.0.100")}, {}, {IDYES, IDCANCEL}, 0,
       {kConfirmUpgrade, kUpgradeDone}, kRegistered, false,
       "[upgrade] User select the cancel button, Will reboot later!"},
      {"quiet upgrade: no box, reboot at once", {installed("true", "2.5.0.100")}, {"/quiet"}, {}, 0, {}, kRegistered,
       true, "[upgrade] install upgrade files succeed!"},
      {"1.10.0.0 is newer than 1.2.0.0", {installed("true", "1.10.0.0")}, {"/quiet"}, {}, 0, {}, kRegistered, true,
       "[upgrade] install upgrade files succeed!"},
      {"1.1.9.9 is too old", {installed("true", "1.1.9.9")}, {}, {IDYES}, 1, {kConfirmUpgrade, kTooOld}, kNothing,
       false, "[upgrade] Don't support manual upgrade for the old pvdriver version(1.2.0.0 before)!"},
      {"an unreadable installed version is too old", {installed("true", "")}, {}, {IDYES}, 1,
       {kConfirmUpgrade, kTooOld}, kNothing, false,
       "[upgrade] Don't support manual upgrade for the old pvdriver version(1.2.0.0 before)!"},
      {"10.0.0.0 is accepted", {installed("true", "10.0.0.0")}, {"/quiet"}, {}, 0, {}, kRegistered, true,
       "[upgrade] install upgrade files succeed!"},
      {"the same version", {installed("true", SETUP_PRODUCT_VERSION)}, {}, {IDYES}, 1, {kConfirmUpgrade, kSame},
       kNothing, false, "[upgrade] Don't support manual upgrade for the same pvdriver version!"},
      {"a newer installed version is downgraded", {installed("true", "2.5.0.140")}, {"/quiet"}, {}, 0, {},
       kRegistered, true, "[upgrade] install upgrade files succeed!"},
      {"too little free space", {installed("true", "2.5.0.100"), free_space(100 * MiB - 1)}, {}, {IDYES}, 1,
       {kConfirmUpgrade, kLowSpace}, kNothing, false,
       "[upgrade] Error, Free Space in System Partition less then 100M!"},
      {"exactly 100 MB free is enough", {installed("true", "2.5.0.100"), free_space(100 * MiB)}, {"/quiet"}, {}, 0, {},
       kRegistered, true, "[upgrade] install upgrade files succeed!"},
      {"quiet refusal shows nothing", {installed("true", "1.0.0.0")}, {"/quiet"}, {}, 1, {}, kNothing, false,
       "[upgrade] Don't support manual upgrade for the old pvdriver version(1.2.0.0 before)!"},
      {"/quietly also means quiet", {installed("true", "2.5.0.100")}, {"/quietly"}, {}, 0, {}, kRegistered, true,
       "Using quiet mode!"},
      {"conversion: the script runs at once", {{{"registry", {{kInstallKey, {{"p2vflag", text_value("1")}}}}}},
                                                good_xenpci()},
       {}, {IDYES, IDOK}, 0, {kConfirmInstall, kInstallDone}, kScriptRun, true, "[P2V upgrade] Exec shutdown.bat success"},
      {"conversion with a wrong platform device", {{{"registry", {{kInstallKey, {{"p2vflag", text_value("1")}}}}}},
                                                   xenpci({{"ClassGUID", "{4d36e97d-e325-11ce-bfc1-08002be10318}"},
                                                           {"Service", "xenpci"},
                                                           {"ConfigFlags", 0}})},
       {}, {IDYES}, 1, {kConfirmInstall, kXenPciAbnormal}, kNothing, false,
       "Check XenPCI Service failed with xenpci value."},
      {"conversion with too little free space", {{{"registry", {{kInstallKey, {{"p2vflag", text_value("1")}}}}}},
                                                 good_xenpci(), free_space(10 * MiB)},
       {"/quiet"}, {}, 1, {}, kNothing, false, "[P2V upgrade] Error, Free Space in System Partition less then 100M!"},
      {"installed and converted: the upgrade flow",
       {{{"registry", {{kInstallKey, {{"installflag", text_value("true")}, {"p2vflag", text_value("1")},
                                      {"NewVersion", text_value("2.5.0.100")}}}}}}},
       {"/quiet"}, {}, 0, {}, kRegistered, true, "[upgrade] install upgrade files succeed!"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    json answers = json::array();
    for (int a : c.answers) answers.push_back(a);
    sim::host::TempMachine vm(machine(c.desc));
    {
      json d = sim::description(vm.dir());
      d["message_box_answers"] = answers;
      sim::write_json(vm.dir() + "/description.json", d);
    }
    EXPECT_EQ(run_setup(vm, c.args), c.exit_code);
    EXPECT_EQ(boxes(vm), c.boxes);
    EXPECT_TRUE(logged(vm, c.log_line));
    std::vector<std::string> starts = started(vm);
    bool package = false, gpupdate = false, script = false;
    for (auto &s : starts) {
      package |= s.rfind(kPackage, 0) == 0;
      gpupdate |= s.find("gpupdate.exe") != std::string::npos;
      script |= s == kScript;
    }
    EXPECT_EQ(package, c.outcome == kPackageStarted);
    EXPECT_EQ(gpupdate, c.outcome == kRegistered);
    EXPECT_EQ(script, c.outcome == kScriptRun);
    bool staged = vm.get_file(std::string(kStaged) + "\\shutdown.bat").has_value();
    EXPECT_EQ(staged, c.outcome == kRegistered || c.outcome == kScriptRun);
    std::string scripts = vm.get_file(kScriptsIni).value_or("");
    EXPECT_EQ(scripts.find("0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat") != std::string::npos,
              c.outcome == kRegistered);
    EXPECT_EQ(vm.records("exit_windows").size(), c.reboot ? 1u : 0u);
    if (c.outcome == kPackageStarted) EXPECT_EQ(starts, std::vector<std::string>{std::string(kPackage) + "/quiet "});
  }
}

TEST(SetupFlow, CheckInstallOnlyAnswers) {
  struct Case {
    const char *name;
    std::vector<json> desc;
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {"installed", {installed("true", "2.5.0.100")}, {"/checkinstall"}, 1},
      {"installed, with /quiet too", {installed("true", "2.5.0.100")}, {"/quiet", "/checkinstall"}, 1},
      {"flag of another value", {installed("TRUE", "2.5.0.100")}, {"/checkinstall"}, 0},
      {"no install state", {}, {"/checkinstall"}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine(c.desc));
    EXPECT_EQ(run_setup(vm, c.args), c.exit_code);
    EXPECT_TRUE(started(vm).empty());
    EXPECT_TRUE(boxes(vm).empty());
    EXPECT_FALSE(vm.get_file(kStaged).has_value());
  }
}

// A registration whose script is gone leaves the machine's shutdown scripts
// where Setup goes on to change the machine, after its flow's last check; a
// question, a refusal or a fresh install leave the policy files as they are.
TEST(SetupFlow, RegistrationOutlivingItsScriptIsRemoved) {
  const std::string stale =
      "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n1CmdLine=a.cmd\r\n"
      "1Parameters=/a\r\n";
  const std::string removed = "[Shutdown]\r\n0CmdLine=a.cmd\r\n0Parameters=/a\r\n";
  struct Case {
    const char *name;
    std::vector<json> desc;
    std::vector<std::string> args;
    int exit_code;
    std::string scripts;
    const char *version;
  } cases[] = {
      {"/checkinstall only answers", {installed("true", "2.5.0.100")}, {"/checkinstall"}, 1, stale, "5"},
      {"fresh install", {}, {"/quiet"}, 0, stale, "5"},
      {"refused upgrade", {installed("true", "1.0.0.0")}, {"/quiet"}, 1, stale, "5"},
      {"upgrade: registered again after the other script", {installed("true", "2.5.0.100")}, {"/quiet"}, 0,
       removed + "1CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n1Parameters=\r\n", "7"},
      {"conversion: the script runs at once, not again at shutdown",
       {{{"registry", {{kInstallKey, {{"p2vflag", text_value("1")}}}}}}, good_xenpci()}, {"/quiet"}, 0, removed, "6"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine(c.desc));
    vm.put_file(kScriptsIni, stale);
    vm.put_file(kGptIni, "[General]\r\nVersion=5\r\n");
    EXPECT_EQ(run_setup(vm, c.args), c.exit_code);
    EXPECT_EQ(vm.get_file(kScriptsIni).value_or(""), c.scripts);
    EXPECT_NE(vm.get_file(kGptIni).value_or("").find(std::string("Version=") + c.version + "\r\n"), std::string::npos);
    EXPECT_EQ(vm.records("policy_refresh").empty(), c.scripts == stale);
  }
}

const char kRootRefused[] = "[upgrade] C:\\zyrtools_temp is not owned by an administrator, refused";

// Windows XP gives an administrator's new folder to the administrator's own
// account: the staging root names its owner, so the next upgrade trusts it.
TEST(SetupFlow, UpgradingAgainOnWindowsXp) {
  sim::host::TempMachine vm(xp_machine());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
    EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), "@echo xp\r\n");
  }
  EXPECT_TRUE(logged(vm, "[upgrade] system is winXP-32bit", kLog32));
  EXPECT_FALSE(logged(vm, kRootRefused, kLog32));
  EXPECT_EQ(vm.records("exit_windows").size(), 2u);
}

// Windows Server 2003 x64, where Power Users may change Program Files (x86)
// and what it holds: Setup stages and registers its script, and logs beside
// the tools' folder.
TEST(SetupFlow, UpgradeOnWindowsServer2003) {
  sim::host::TempMachine vm(server2003_machine());
  EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
  EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), "@echo server 2003\r\n");
  EXPECT_TRUE(registered(vm));
  EXPECT_TRUE(logged(vm, "[upgrade] system is win2003-64bit"));
  EXPECT_TRUE(logged(vm, "[upgrade] install upgrade files succeed!"));
  EXPECT_EQ(vm.records("exit_windows").size(), 1u);
}

// A root that an earlier Setup made on Windows XP belongs to the account that
// ran it and was not made with the security Setup gives its root now, so no
// one can tell who had it open: whoever owns it, it is moved aside as it is,
// with the earlier staging in it, and Setup stages in a root it makes, owned
// by Administrators, which the next upgrade finds its own.
TEST(SetupFlow, XpRootLeftByAnEarlierSetup) {
  struct Case {
    const char *name;
    const char *owner;
    const char *runs_setup;
  } cases[] = {
      {"the administrator who runs Setup", kXpAdministrator, kXpAdministrator},
      {"another administrator", kXpOtherAdministrator, kXpAdministrator},
      {"the domain account that runs Setup", kXpDomainAdministrator, kXpDomainAdministrator},
      {"a plain user", kXpUser, kXpAdministrator},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    json old_root = {{"owner", c.owner},
                     {"dacl",
                      {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}, {"flags", 3}},
                       {{"sid", "Administrators"}, {"mask", 0x1F01FF}, {"flags", 3}}}}};
    sim::host::TempMachine vm(
        xp_machine({{{"file_security", {{"C:\\zyrtools_temp", old_root}}}, {"user", c.runs_setup}}}));
    vm.put_file(std::string(kStaged) + "\\shutdown.bat", "@echo the earlier staging\r\n");
    EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
    EXPECT_FALSE(logged(vm, kRootRefused, kLog32));
    EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), "@echo xp\r\n");
    EXPECT_TRUE(registered(vm));
    EXPECT_EQ(vm.records("exit_windows").size(), 1u);
    json set = sim::read_json(vm.dir() + "/file_security_set.json", json::object());
    EXPECT_EQ(set.value("c:\\zyrtools_temp", json::object()).value("owner", ""), "S-1-5-32-544");
    std::vector<std::string> aside = moved_aside(vm, kLog32);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(vm.get_file(aside[0] + "\\pvdriver\\shutdown.bat").value_or(""), "@echo the earlier staging\r\n");
    EXPECT_EQ(run_setup(vm, {"/quiet"}), 0) << "the upgrade after it";
    EXPECT_EQ(moved_aside(vm, kLog32).size(), 1u);
  }
}

// A user who made the staging folder (under a root an earlier Setup left open)
// swaps a folder of it for a junction to an administrators-only folder, were
// Setup to remove it after listing what it holds: every file of the
// junction's target stays, and the staging goes on. Setup walks no such tree:
// the root is moved aside whole, and nothing of it is deleted.
TEST(SetupFlow, JunctionSwappedInDuringTheRemoval) {
  const std::string vault = "C:\\ProgramData\\vault", sub = std::string(kStaged) + "\\sub";
  json open_to_users = {{"owner", "Administrators"}, {"dacl", {{{"sid", "Users"}, {"mask", 0x1F01FF}, {"flags", 3}}}}};
  json admins_only = {{"owner", "SYSTEM"},
                      {"dacl",
                       {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}, {"flags", 3}},
                        {{"sid", "Administrators"}, {"mask", 0x1F01FF}, {"flags", 3}}}}};
  sim::host::TempMachine vm(
      machine({installed("true", "2.5.0.100"),
               {{"file_security",
                 {{"C:\\zyrtools_temp", open_to_users}, {kStaged, {{"owner", "Users"}}}, {vault, admins_only}}}}}));
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("f" + std::to_string(100 + i).substr(1) + ".dat");
  for (auto &n : names) {
    vm.put_file(vault + "\\" + n, "administrators only");
    vm.put_file(sub + "\\" + n, "the user's");
  }
  vm.fault("file.delete", sim::FaultRule::holding());
  sim::host::Program setup(vm.dir(), sim::host::native_program("Setup"), {"/quiet"}, setup_program());
  if (held_or_ended(vm, "file.delete", setup)) {
    // The user's swap, through Windows as a user makes it.
    vm.enter();
    if (MoveFileExA(sub.c_str(), (sub + "_old").c_str(), 0))
      EXPECT_EQ(symlink(vm.file(vault).c_str(), (vm.file(kStaged) + "/sub").c_str()), 0);
  }
  sim::clear_fault(vm.dir(), "file.delete");
  auto code = setup.wait(std::chrono::seconds(120));
  ASSERT_TRUE(code.has_value()) << "Setup did not end";
  for (auto &n : names) EXPECT_EQ(vm.get_file(vault + "\\" + n).value_or("deleted"), "administrators only") << n;
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(logged(vm, "[upgrade] Copy Upgrade Files Succeed!"));
  EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), "@echo finishing the upgrade\r\n");
  EXPECT_FALSE(vm.get_file(sub + "\\" + names[0]).has_value());
  EXPECT_NE(vm.get_file(kScriptsIni).value_or("").find("0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat"),
            std::string::npos);
}

// A staging folder a user made (under a root an older Setup left open) is
// never used: the user, holding a file open in it, would own the script that
// runs as SYSTEM. The open file keeps the root from being moved aside, so
// Setup stops there.
TEST(SetupFlow, StagingFolderThatStaysIsNotTakenOver) {
  sim::host::TempMachine vm(
      machine({installed("true", "2.5.0.100"),
               {{"file_security",
                 {{"C:\\zyrtools_temp",
                   {{"owner", "Administrators"}, {"dacl", {{{"sid", "Users"}, {"mask", 0x1F01FF}, {"flags", 3}}}}}},
                  {"C:\\zyrtools_temp\\pvdriver", {{"owner", "Users"}}}}}}}));
  vm.put_file(std::string(kStaged) + "\\held.txt", "the user's");
  vm.enter();
  HANDLE held =
      CreateFileA("C:\\zyrtools_temp\\pvdriver\\held.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run_setup(vm, {"/quiet"}), 1);
  CloseHandle(held);
  EXPECT_TRUE(logged(vm,
                     "[upgrade] C:\\zyrtools_temp was not made by Setup and cannot be moved aside, ErrorCode 5; close "
                     "what holds it or a file in it open and run Setup again"));
  EXPECT_TRUE(logged(vm, "[upgrade] CopyUpgradeFiles failed"));
  EXPECT_FALSE(vm.get_file(std::string(kStaged) + "\\bin\\guestwatch.exe").has_value());
  EXPECT_FALSE(vm.get_file(kScriptsIni).has_value());
  EXPECT_TRUE(started(vm).empty());
  EXPECT_TRUE(vm.records("exit_windows").empty());
}

// Setup runs elevated from the media: version.dll, userenv.dll and dbghelp.dll
// come from the system folder by full path, never from beside the program,
// and are loaded before WOW64 redirection goes off. Their own dependencies
// come from the system folder too: each load asks for the search path of the
// DLL's folder, not the program's. No netapi32.dll is loaded at all: Setup
// no longer looks up who belongs to the Administrators group.
TEST(SetupFlow, SystemDllsFromTheSystemFolder) {
  const char *dlls[] = {"version.dll", "userenv.dll", "dbghelp.dll", "netapi32.dll"};
  sim::host::TempMachine vm(machine({installed("true", "2.5.0.100")}));
  for (const char *dll : dlls) vm.put_file(std::string("C:\\media\\") + dll, "planted");
  EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
  EXPECT_TRUE(logged(vm, "setup is running in common mode"));
  EXPECT_TRUE(logged(vm, "[upgrade] install upgrade files succeed!"));
  EXPECT_EQ(vm.records("policy_refresh").size(), 1u);
  // Each load that names one of them, by the name it was asked for, with its flags.
  std::set<std::pair<std::string, unsigned>> loads;
  for (auto &r : vm.records("module_loads")) {
    std::string name = r.value("name", "");
    for (const char *dll : dlls)
      if (strcasestr(name.c_str(), dll)) loads.insert({name, r.value("flags", 0u)});
  }
  const unsigned altered = LOAD_WITH_ALTERED_SEARCH_PATH;
  EXPECT_EQ(loads, (std::set<std::pair<std::string, unsigned>>{{"C:\\Windows\\System32\\version.dll", altered},
                                                               {"C:\\Windows\\System32\\userenv.dll", altered},
                                                               {"C:\\Windows\\System32\\dbghelp.dll", altered}}));
}

// Windows 2000 with the tools installed: the confirmation comes first, then
// the refusal. The log lies in the 32-bit system's Program Files folder; on
// a stock Windows 2000, whose C:\ lets everyone replace that folder, Setup
// writes none.
TEST(SetupFlow, Windows2000IsNotUpgraded) {
  struct Case {
    const char *name;
    json security;
    bool logs;
  } cases[] = {
      {"stock security", json::object(), false},
      {"a root its administrator gave XP's entries", test_support::RootAsOnXp(), true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(
        win2000_machine({{{"message_box_answers", {IDYES}}}, installed("true", "2.5.0.100"), c.security}));
    EXPECT_EQ(run_setup(vm, {}), 1);
    EXPECT_EQ(boxes(vm),
              (std::vector<std::string>{kConfirmUpgrade,
                                        "The OS version does not support the replacement installation function."}));
    EXPECT_EQ(vm.get_file(kLog32).has_value(), c.logs);
    if (c.logs) {
      EXPECT_TRUE(logged(vm, "[upgrade] system is win2000-32bit", kLog32));
      EXPECT_TRUE(logged(vm, "[upgrade] Don't support manual upgrade for win2000", kLog32));
    }
    EXPECT_FALSE(vm.get_file(kLog64).has_value());
    EXPECT_TRUE(vm.get_file(kScriptsIni).value_or("").empty());
  }
}

// Windows installed elsewhere than C:\\Windows leaves that name to any user,
// who may put a Kernel32.dll in C:\\Windows\\System32: Setup, elevated, takes
// its WOW64 functions from the kernel32 it has loaded and loads no DLL there.
TEST(SetupFlow, NoKernel32FromAFolderUsersMayMake) {
  sim::host::TempMachine vm(machine(
      {installed("true", "2.5.0.100"),
       {{"windows_dir", "C:\\WINNT"},
        {"files",
         {{"C:\\WINNT\\System32\\ntoskrnl.exe", "kernel"},
          {"C:\\WINNT\\System32\\cmd.exe", "cmd"},
          {"C:\\WINNT\\SysWOW64\\cmd.exe", "32-bit cmd"},
          {"C:\\Windows\\System32\\Kernel32.dll", "planted"}}},
        {"version_resources", {{"C:\\WINNT\\System32\\ntoskrnl.exe", {{"file_version", "10.0.17763.1"}}}}}}}));
  EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
  EXPECT_TRUE(logged(vm, "setup is running in common mode"));
  EXPECT_TRUE(logged(vm, "[upgrade] install upgrade files succeed!"));
  for (auto &r : vm.records("module_loads"))
    EXPECT_EQ(strcasestr(r.value("name", "").c_str(), "C:\\Windows\\"), nullptr) << r.value("name", "");
}

// Every Windows without IsWow64Process is a 32-bit one (Windows 2000, XP
// before SP2), where any user may make a "C:\\Program Files (x86)" folder:
// it does not make Setup take the machine for a 64-bit one, nor put its log
// in the user's folder. (A root that lets users add folders and replace
// none, so that the log is written at all.)
TEST(SetupFlow, ProgramFilesX86MadeByAUser) {
  sim::host::TempMachine vm(win2000_machine({{{"absent_exports", {"kernel32.dll!IsWow64Process"}},
                                              {"files",
                                               {{"C:\\media\\PVDriver\\pvdriver-win2000-32bit.exe", "package"},
                                                {"C:\\Program Files (x86)\\readme.txt", "a user's folder"}}}},
                                             test_support::RootAsOnXp()}));
  EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
  EXPECT_TRUE(logged(vm, "GetProcAddress for IsWow64Process failed with 127", kLog32));
  EXPECT_TRUE(logged(vm, "[upgrade] system is win2000-32bit", kLog32));
  EXPECT_FALSE(vm.get_file(kLog64).has_value());
}

TEST(SetupFlow, RefusedBeforeAnyChange) {
  struct Case {
    const char *name;
    std::vector<json> desc;
    const char *log_line;
    std::vector<std::string> boxes;
  } cases[] = {
      {"Windows Vista is not in the table",
       {{{"registry",
          {{"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion", {{"ProductName", "Windows Vista Business"}}}}}}},
       "Don't support this system. OS is Windows Vista Business, bIsWow64=1", {}},
      {"started in the compatibility mode for Windows 7",
       {{{"registry",
          {{"HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", {{kSetupPath, "~ WIN7RTM"}}}}}}},
       "file_ver=100, api_ver=61", {"The program is running in compatible mode."}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine(c.desc));
    EXPECT_EQ(run_setup(vm, {}), 1);
    EXPECT_TRUE(logged(vm, c.log_line));
    EXPECT_EQ(boxes(vm), c.boxes);
    EXPECT_TRUE(started(vm).empty());
  }
}

}  // namespace
