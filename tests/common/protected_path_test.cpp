// The folder rule of the elevated programs on each Windows version's stock
// security: who may have changed the way down to a folder or a file.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "common/protected_path/protected_path.h"
#include "sim/host/machine.h"
#include "tests/support/stock_security.h"

using sim::json;

namespace {

// The monitor's path is both a file on the machine and the key of the compatibility-layer value,
// and SIM_PROGRAM_PATH names it as the running program.
const char kProgram[] = "C:\\Program Files\\Hollinpack\\bin\\guestwatch.exe";

json os(const char *name, int major, int minor, const char *arch) {
  return {{"os", {{"name", name}, {"major", major}, {"minor", minor}, {"arch", arch}}}};
}
// merge_patch merges objects key by key and lets later values win, so the fragments below can
// stack file_security entries for different paths in one machine description.
json with(json base, const json &more) {
  base.merge_patch(more);
  return base;
}
const json kWin2000 = os("Microsoft Windows 2000", 5, 0, "x86");
const json kXp = os("Microsoft Windows XP Professional", 5, 1, "x86");
const json kServer2003 = os("Windows Server 2003 R2 Enterprise x64 Edition", 5, 2, "x64");
const json kWin10 = os("Windows 10 Pro", 10, 0, "x64");

// Flags default to 0 for entries on a single file; the folder entries pass 3.
json entry(const char *sid, DWORD mask, int flags = 0) { return {{"sid", sid}, {"mask", mask}, {"flags", flags}}; }
json security(const char *path, const std::vector<json> &dacl) {
  return {{"file_security", {{path, {{"owner", "Administrators"}, {"dacl", json(dacl)}}}}}};
}
// What an administrator of a Windows 2000 may give its root: XP's entries.
const json kRootAsOnXp = test_support::RootAsOnXp();
// Program Files that `sid` may change, with a tools' folder below it that
// only the administrators may.
json program_files_changed_by(const char *sid) {
  json d = security("C:\\Program Files", {entry("Administrators", 0x1F01FF, 3), entry("SYSTEM", 0x1F01FF, 3),
                                          entry("Users", 0x1200A9, 3), entry(sid, 0x1301BF, 3)});
  // The tools' folder gets only an Administrators entry, so any refusal in these cases comes from
  // Program Files or above.
  d.merge_patch(security("C:\\Program Files\\Hollinpack", {entry("Administrators", 0x1F01FF, 3)}));
  return d;
}
const json kPowerUsersChangeProgramFiles = program_files_changed_by("Power Users");
// Puts the monitor under the XP compatibility layer, so the version it is told differs from the
// machine's.
const json kXpCompatibilityLayer = {
    {"registry",
     {{"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", {{kProgram, "~ WINXPSP3"}}}}}};

// Each case names the folder that is refused, or null when the whole way down is held.
TEST(ProtectedPath, TheWayDownOnEachWindowsVersion) {
  struct Case {
    const char *name;
    json machine;
    const char *folder;
    const char *failed;  // the folder refused; nullptr: held
  } cases[] = {
      {"Windows 2000: everyone may replace what the root holds", kWin2000, "C:\\Program Files\\Hollinpack", "C:\\"},
      {"Windows 2000 whose administrator gave the root XP's entries", with(kWin2000, kRootAsOnXp),
       "C:\\Program Files\\Hollinpack", nullptr},
      {"the same, its ntdll without RtlGetVersion: Power Users count for nothing",
       with(with(kWin2000, kRootAsOnXp), {{"absent_exports", {"ntdll.dll!RtlGetVersion"}}}),
       "C:\\Program Files\\Hollinpack", "C:\\Program Files\\Hollinpack"},
      {"XP: Power Users change Program Files", kXp, "C:\\Program Files\\Hollinpack", nullptr},
      {"XP: Program Files itself", kXp, "C:\\Program Files", nullptr},
      {"Server 2003 x64", kServer2003, "C:\\Program Files (x86)\\Hollinpack", nullptr},
      {"XP: terminal server users change Program Files", with(kXp, program_files_changed_by("S-1-5-13")),
       "C:\\Program Files\\Hollinpack", "C:\\Program Files"},
      {"XP: users change the folder",
       with(kXp, security("C:\\Program Files\\Hollinpack", {entry("Users", 0x1301BF, 3)})),
       "C:\\Program Files\\Hollinpack", "C:\\Program Files\\Hollinpack"},
      {"XP: a folder a user made in the root",
       with(kXp, {{"file_security", {{"C:\\mine", {{"owner", "S-1-5-21-1-2-3-1005"}}}}}}), "C:\\mine", "C:\\mine"},
      {"Windows 10", kWin10, "C:\\Program Files\\Hollinpack", nullptr},
      {"Windows 10: Power Users change Program Files", with(kWin10, kPowerUsersChangeProgramFiles),
       "C:\\Program Files\\Hollinpack", "C:\\Program Files"},
      {"the same, the program in XP's compatibility mode",
       with(with(kWin10, kPowerUsersChangeProgramFiles), kXpCompatibilityLayer), "C:\\Program Files\\Hollinpack",
       "C:\\Program Files"},
      {"the same, its ntdll without RtlGetVersion",
       with(with(kWin10, kPowerUsersChangeProgramFiles), {{"absent_exports", {"ntdll.dll!RtlGetVersion"}}}),
       "C:\\Program Files\\Hollinpack", "C:\\Program Files"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine, and the files listed create every folder the cases hold,
    // including C:\mine and the (x86) tools' folder.
    sim::host::TempMachine vm(with(c.machine, {{"files",
                                                {{kProgram, "monitor"},
                                                 {"C:\\Program Files (x86)\\Hollinpack\\readme.txt", "x"},
                                                 {"C:\\mine\\readme.txt", "x"}}}}));
    vm.enter();
    // Set only around the call and unset at once, so the program path does not carry over into the
    // next case.
    setenv("SIM_PROGRAM_PATH", kProgram, 1);
    HANDLE handles[8];
    // Starts at -1 so the closing loop closes nothing if the call never sets a count.
    int held = -1;
    char failed[MAX_PATH];
    int ok = HoldProtectedFolder(c.folder, handles, 8, &held, failed);
    unsetenv("SIM_PROGRAM_PATH");
    EXPECT_EQ(ok, c.failed ? 0 : 1);
    // On success failed is set to the empty string, so a stale path cannot pass.
    if (c.failed) EXPECT_STREQ(failed, c.failed);
    else EXPECT_STREQ(failed, "");
    while (held > 0) CloseHandle(handles[--held]);
  }
}

// What is about to be made at a path: only the folders above it count, from
// the volume root down, whether the path is there or not.
TEST(ProtectedPath, TheWayDownToWhatIsAboutToBeMade) {
  struct Case {
    const char *name;
    json machine;
    const char *path;
    int held;            // folders held
    const char *failed;  // the folder refused; nullptr: held
  } cases[] = {
      {"Windows 2000: everyone may replace what the root holds", kWin2000, "C:\\zyrtools_temp", 0, "C:\\"},
      {"XP: users add folders to the root and replace none", kXp, "C:\\zyrtools_temp", 1, nullptr},
      {"XP: a folder a user made on the way", with(kXp, {{"file_security", {{"C:\\mine", {{"owner", "S-1-5-21-1-2-3-1005"}}}}}}),
       "C:\\mine\\new", 0, "C:\\mine"},
      {"Windows 10: below Program Files", kWin10, "C:\\Program Files\\Hollinpack\\new", 3, nullptr},
  };
  // The path itself need not exist; only the folders above it are held.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(with(c.machine, {{"files", {{kProgram, "monitor"}, {"C:\\mine\\readme.txt", "x"}}}}));
    vm.enter();
    HANDLE handles[8];
    int held = -1;
    char failed[MAX_PATH];
    int ok = HoldWayDownTo(c.path, handles, 8, &held, failed);
    EXPECT_EQ(ok, c.failed ? 0 : 1);
    // Windows 10 below Program Files holds 3 folders, C:\, Program Files and the tools' folder. A
    // refusal holds 0, so whatever was held on the way has been released by then.
    EXPECT_EQ(held, c.held);
    EXPECT_STREQ(failed, c.failed ? c.failed : "");
    while (held > 0) CloseHandle(handles[--held]);
  }
}

// The programs the monitor runs as SYSTEM from Program Files: those that
// Power Users may change count as the administrators' only before Vista.
TEST(ProtectedPath, AFileBelowProgramFiles) {
  struct Case {
    const char *name;
    json machine;
    int protected_file;
  } cases[] = {
      {"XP", kXp, 1},
      {"Windows 10", kWin10, 1},
      {"Windows 10: Power Users change it",
       with(kWin10, security(kProgram, {entry("Administrators", 0x1F01FF), entry("Power Users", 0x1301BF)})), 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(with(c.machine, {{"files", {{kProgram, "monitor"}}}}));
    vm.enter();
    HANDLE h = CreateFileA(kProgram, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Returns 1 or 0 rather than a BOOL; adding a Power Users entry to the file itself turns the
    // Windows 10 answer to 0.
    EXPECT_EQ(IsOpenFileProtected(h, kChangingRights), c.protected_file);
    CloseHandle(h);
  }
}

}  // namespace
