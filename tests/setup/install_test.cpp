// The install state, the version comparison, the OS table, the command line
// Setup passes on and the package lookup of a fresh install.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "setup/command_line.h"
#include "setup/fresh_install.h"
#include "setup/install_state.h"
#include "setup/os_detection.h"
#include "setup/setup_state.h"
#include "setup_fixture.h"
#include "sim/win32/sim_win32.h"

using namespace setup_test;
using sim::json;

namespace {

TEST(SetupVersion, ComparedByNumber) {
  struct Case {
    const char *installed;
    int sign;  // against "1.2.0.0"
  } cases[] = {
      {"1.10.0.0", 1}, {"1.2.0.0", 0}, {"1.2", 0},    {"1.1.9.9", -1}, {"10.0.0.0", 1},
      {"", -1},        {"abc", -1},    {"2.5.0.136", 1}, {"1.2.0.1", 1}, {"0.9", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.installed);
    int r = CompareVersionText(c.installed, "1.2.0.0");
    // Only the sign is checked, not the size of the result: (r > 0) - (r < 0) turns r = 8 into 1 -
    // 0 = 1 and r = -3 into 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

// The tools store their values without a terminating NUL; a value that fills
// a short buffer must still read as a terminated text.
TEST(SetupInstallState, FlagsAndVersions) {
  // "true" followed by 96 'x' is a 100-byte value that begins with "true" but is not "true"; the
  // table expects it to read as not installed.
  const std::string long_flag = "true" + std::string(96, 'x');
  struct Case {
    const char *name;
    json key;  // null: no key
    // check_pvdriver's expected return: 1 when installflag is set, even together with p2vflag; 2
    // when only p2vflag is set; 0 otherwise.
    int flow;
    bool installed;
    // nullptr stands for 259 '9' characters. A 259-byte value plus its terminator fills the
    // MAX_PATH (260) buffer exactly, while a 260-byte value leaves no room and must read as empty.
    const char *version;
  } cases[] = {
      {"no key", nullptr, 0, false, ""},
      {"installed", {{"installflag", text_value("true")}, {"NewVersion", text_value("2.5.0.100")}}, 1, true,
       "2.5.0.100"},
      {"converted", {{"p2vflag", text_value("1")}, {"VersionInfo", text_value("1.3.0.0")}}, 2, false, "1.3.0.0"},
      {"both: the upgrade", {{"installflag", text_value("true")}, {"p2vflag", text_value("1")}}, 1, true, ""},
      {"NewVersion first, even when empty", {{"NewVersion", text_value("")}, {"VersionInfo", text_value("2.0")}}, 0,
       false, ""},
      {"flag with a terminator stored", {{"installflag", "true"}}, 1, true, ""},
      {"a 100-byte flag without terminator", {{"installflag", text_value(long_flag)}}, 0, false, ""},
      {"a 259-byte version fits", {{"NewVersion", text_value(std::string(259, '9'))}}, 0, false, nullptr},
      {"a 260-byte version does not", {{"NewVersion", text_value(std::string(260, '9'))}}, 0, false, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> desc;
    // Without a key, no registry entry is described, so the install key is absent rather than
    // present with no values.
    if (!c.key.is_null()) desc.push_back({{"registry", {{kInstallKey, c.key}}}});
    sim::host::TempMachine vm(machine(desc));
    InProcess in(vm);
    // bIsWow64 is global state shared with the setup code, so it is set for each case before the
    // three calls below.
    bIsWow64 = TRUE;
    EXPECT_EQ(check_pvdriver(), c.flow);
    EXPECT_EQ(IsPVDriverInstalled(), c.installed);
    char version[MAX_PATH];
    // Filling the buffer with 'Z' exposes a missing terminator: without a NUL,
    // std::string(version) would run into the Z bytes and the comparison would fail.
    memset(version, 'Z', sizeof(version));
    GetPVDriverVersion(version);
    EXPECT_EQ(std::string(version), c.version ? std::string(c.version) : std::string(259, '9'));
  }
}

// GetSetupVersion must return the ProductVersion text of kSetupPath's resource. With several
// translations, the one listed last is used; without the text or the resource, the result is "".
TEST(SetupInstallState, OwnVersionFromTheResource) {
  struct Case {
    const char *name;
    json resource;  // null: none
    const char *version;
  } cases[] = {
      {"the build's resource", {{"strings", {{"000904b0", {{"ProductVersion", "2.5.0.136"}}}}}}, "2.5.0.136"},
      {"the last translation wins",
       {{"strings", {{"040904b0", {{"ProductVersion", "1.0"}}}, {"000904b0", {{"ProductVersion", "2.0"}}}}},
        {"translations", {"040904b0", "000904b0"}}},
       "2.0"},
      {"a translation without the text", {{"strings", json::object()}, {"translations", {"000904b0"}}}, ""},
      {"no resource", nullptr, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The kernel file's version resource is present in every case, so the "no resource" case shows
    // GetSetupVersion reads only kSetupPath's resource and returns "" despite the kernel's.
    json resources = {{"C:\\Windows\\System32\\ntoskrnl.exe", {{"file_version", "10.0.17763.1"}}}};
    if (!c.resource.is_null()) resources[kSetupPath] = c.resource;
    sim::host::TempMachine vm(machine());
    json d = sim::description(vm.dir());
    d["version_resources"] = resources;
    // The description file is rewritten with the resources before InProcess is set up on the
    // machine.
    sim::write_json(vm.dir() + "/description.json", d);
    InProcess in(vm);
    char version[MAX_PATH];
    GetSetupVersion(version);
    EXPECT_STREQ(version, c.version);
  }
}

// LookupOS maps a product name and bitness to a package tag, a media folder and an upgrade flag; a
// nullptr tag marks a product outside the table. Server 2012 R2 passed as 32-bit still yields the
// 64-bit tag, and only Windows 2000 yields FALSE for upgrade.
TEST(SetupOs, Table) {
  struct Case {
    const char *product;
    BOOL is64;
    const char *tag, *dir;
    BOOL upgrade;
  } cases[] = {
      {"Microsoft Windows 2000", FALSE, "win2000-32bit", "windows 2000_32", FALSE},
      {"Microsoft Windows XP", FALSE, "winXP-32bit", "windows xp_32", TRUE},
      {"Windows 7 Professional", FALSE, "win7-32bit", "windows 7_32", TRUE},
      {"Windows 7 Ultimate", TRUE, "win7-64bit", "windows 7_64", TRUE},
      {"Windows Server 2003 R2", TRUE, "win2003-64bit", "windows 2003_64", TRUE},
      {"Windows Server 2008 Standard", FALSE, "winVista2008-32bit", "windows Vista2008_32", TRUE},
      {"Windows Server 2008 R2 Enterprise", TRUE, "win2008R2-64bit", "windows Vista2008_64\\windows 2008_R2_64", TRUE},
      {"Windows 8.1 Pro", TRUE, "win8-64bit", "windows 8_64", TRUE},
      {"Windows Server 2012 Standard", TRUE, "win2012-64bit", "windows 2012_64", TRUE},
      {"Windows Server 2012 R2 Datacenter", FALSE, "win2012R2-64bit", "windows 2012_R2_64", TRUE},
      {"Windows 10 Pro", TRUE, "win10-64bit", "windows 10_64", TRUE},
      {"Windows Server 2016 Standard", TRUE, "win2016-64bit", "windows 2016_64", TRUE},
      {"Windows Server 2019 Datacenter", TRUE, "win2019-64bit", "windows 2019_64", TRUE},
      {"Windows Vista Business", TRUE, nullptr, nullptr, TRUE},
      {"Windows Server 2022 Standard", TRUE, nullptr, nullptr, TRUE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.product);
    char tag[512] = "", dir[512] = "";
    // upgrade starts as TRUE, so the Windows 2000 row proves LookupOS writes FALSE rather than
    // leaving the value untouched.
    BOOL upgrade = TRUE;
    bool found = LookupOS(c.product, c.is64, tag, dir, &upgrade);
    EXPECT_EQ(found, c.tag != nullptr);
    if (!found) continue;
    EXPECT_STREQ(tag, c.tag);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_EQ(upgrade, c.upgrade);
  }
}

// JoinArguments appends each argument and a blank without quoting. QuoteArguments quotes arguments
// that are empty or hold blanks or quotes, puts a backslash before an inner quote, and doubles
// backslashes before the closing quote.
TEST(SetupCommandLine, JoinedAndQuotedAgain) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *joined, *quoted;
  } cases[] = {
      {"plain switches", {"/quiet", "/norestart"}, "/quiet /norestart ", "/quiet /norestart "},
      {"a path with blanks", {"/log", "C:\\my logs\\x.txt"}, "/log C:\\my logs\\x.txt ",
       "/log \"C:\\my logs\\x.txt\" "},
      {"an empty argument", {"a", "", "b"}, "a  b ", "a \"\" b "},
      {"a quote inside", {"x\"y z"}, "x\"y z ", "\"x\\\"y z\" "},
      {"backslashes before the closing quote", {"C:\\dir name\\"}, "C:\\dir name\\ ", "\"C:\\dir name\\\\\" "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // argv[0] is left out of both results; every expected text starts with the first real
    // argument.
    std::vector<char *> argv{const_cast<char *>("Setup.exe")};
    for (auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    char joined[512], quoted[512];
    JoinArguments(int(argv.size()), argv.data(), joined);
    EXPECT_STREQ(joined, c.joined);
    // QuoteArguments returns 0 when every argument fits in the buffer.
    EXPECT_EQ(QuoteArguments(int(argv.size()), argv.data(), quoted), 0);
    EXPECT_STREQ(quoted, c.quoted);
    // What the package's runtime makes of it is what Setup got.
    std::vector<std::string> back = sim::split_command_line(quoted);
    if (std::string(c.name) != "a quote inside" && std::string(c.name) != "backslashes before the closing quote")
      EXPECT_EQ(back.size(), c.args.size());
  }
  // Long command lines: the joined text is cut, the passed-on one keeps whole arguments.
  std::string big(300, 'a');
  std::vector<char *> argv{const_cast<char *>("Setup.exe"), big.data(), big.data()};
  char joined[512], quoted[512];
  JoinArguments(3, argv.data(), joined);
  EXPECT_EQ(strlen(joined), 511u);
  EXPECT_EQ(QuoteArguments(3, argv.data(), quoted), 1);
  EXPECT_EQ(std::string(quoted), big + " ");
}

// The package lies beside the program file, whatever the current folder, and
// is told by its own file name.
TEST(SetupFreshInstall, PackageLookup) {
  // Only a lowercase name pvdriver-<osTag> with a .exe or .msi extension counts as a package. A
  // .exe is started directly with the switches; a .msi is passed to msiexec with /i. Anything else
  // starts nothing, and InstallPVDriver returns false.
  struct Case {
    const char *name;
    std::vector<std::string> packages;  // under C:\media\PVDriver
    const char *command_line;           // nullptr: nothing started
  } cases[] = {
      {"the package for this Windows", {"pvdriver-win2016-64bit.exe", "pvdriver-win2019-64bit.exe"},
       "\"C:\\media\\PVDriver\\pvdriver-win2019-64bit.exe\" /quiet "},
      {"an installer-service package", {"pvdriver-win2019-64bit.msi"},
       "\"C:\\Windows\\System32\\msiexec.exe\" /i \"C:\\media\\PVDriver\\pvdriver-win2019-64bit.msi\" /quiet "},
      {"a name in capitals", {"PVDriver-win2019-64bit.exe"}, nullptr},
      {"not a program", {"pvdriver-win2019-64bit.txt", "pvdriver-win2019-64bit.exe.bak"}, nullptr},
      {"a folder of that name", {"pvdriver-win2019-64bit.exe\\inner.exe"}, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine({{{"files", {{"C:\\media\\PVDriver\\pvdriver-win2016-64bit.exe", nullptr},
                                                   {"C:\\media\\PVDriver\\pvdriver-win2019-64bit.exe", nullptr}}}}}));
    for (auto &p : c.packages) vm.put_file("C:\\media\\PVDriver\\" + p, "package");
    // Media whose folder itself says "pvdriver" must not make every file a package.
    vm.put_file("C:\\pvdriver\\win2019-64bit-tool.exe", "not a package");
    InProcess in(vm);
    // With the current folder at C:\, a lookup relative to it would miss C:\media\PVDriver, so a
    // found package shows the program file's folder was used.
    sim::set_current_directory("C:\\");
    // osTag is the global the package name is built from; win2019-64bit selects the 2019 packages
    // over the 2016 one.
    snprintf(osTag, sizeof(osTag), "%s", "win2019-64bit");
    EXPECT_EQ(InstallPVDriver("/quiet "), c.command_line != nullptr);
    std::vector<std::string> starts = started(vm);
    if (c.command_line)
      EXPECT_EQ(starts, std::vector<std::string>{c.command_line});
    else
      EXPECT_TRUE(starts.empty());
    EXPECT_FALSE(FindExe("C:\\pvdriver", "")) << "a file is told by its own name, not its folder's";
    // FindExe itself starts nothing, so the count of started processes is unchanged by it.
    EXPECT_TRUE(started(vm).size() == starts.size());
  }
}

// When process creation is denied, run_setup returns 1 and logs the full quoted command line it
// tried for this machine's package.
TEST(SetupFreshInstall, FailedStartIsAFailure) {
  sim::host::TempMachine vm(machine());
  vm.fault("process.create", {0, 1, ERROR_ACCESS_DENIED});
  EXPECT_EQ(run_setup(vm, {"/quiet"}), 1);
  EXPECT_TRUE(logged(vm, "invoke Exe File failed, ExePath=\"C:\\media\\PVDriver\\pvdriver-win2019-64bit.exe\" /quiet "));
}

}  // namespace
