// The staging root as a plain user attacks it while the elevated Setup works:
// Setup stages only in a root it made itself, with its protected security,
// and never walks, takes over or follows anything a user could have written.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <sys/stat.h>

#include <filesystem>

#include "setup_fixture.h"
#include "tests/support/junction.h"
#include "tests/support/staging_root.h"

using namespace setup_test;
using sim::json;
using test_support::OpenFolderForWriting;
using test_support::SetJunction;

namespace {

const char kVault[] = "C:\\ProgramData\\vault";
const char kOurScript[] = "@echo finishing the upgrade\r\n";

std::string cannot_move(int error) {
  return "[upgrade] C:\\zyrtools_temp was not made by Setup and cannot be moved aside, ErrorCode " +
         std::to_string(error) + "; close what holds it or a file in it open and run Setup again";
}

// Twenty files of an administrators-only folder; a user's folder holds files
// of the same names.
std::vector<std::string> vault_names() {
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i) out.push_back("f" + std::to_string(100 + i).substr(1) + ".dat");
  return out;
}

void fill_vault(const sim::host::TempMachine &vm) {
  for (auto &n : vault_names()) vm.put_file(std::string(kVault) + "\\" + n, "administrators only");
}

void expect_vault_intact(const sim::host::TempMachine &vm) {
  for (auto &n : vault_names())
    EXPECT_EQ(vm.get_file(std::string(kVault) + "\\" + n).value_or("deleted"), "administrators only") << n;
}

// Setup's staging as it must end: its own script in a root that is a folder,
// not a link, registered, and the machine rebooted.
void expect_staged(const sim::host::TempMachine &vm) {
  EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), kOurScript);
  struct stat st {};
  EXPECT_TRUE(lstat(vm.file(kRoot).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "the root is a folder of its own";
  EXPECT_TRUE(registered(vm));
  EXPECT_EQ(vm.records("exit_windows").size(), 1u);
}

// A user who made the staging folder, under a root an administrator left open
// to users, holds a folder of it open for writing. While Setup goes through
// what it listed of that folder, the user empties it and makes it a junction
// to an administrators-only folder where it stands. Such a root is never
// walked, and the user's open folder keeps it from being moved aside: Setup
// stops, says why, and registers nothing.
TEST(SetupStagingRoot, HeldFolderMadeAJunctionInPlace) {
  struct Case {
    const char *name;
    std::string below;  // the folder the user holds, below the staging folder
    bool xp;            // an XP root of another administrator, open to users
  } cases[] = {
      {"the staging folder itself", "", false},
      {"a folder one level down", "\\sub", false},
      {"a folder five levels down", "\\a\\b\\c\\d\\e", false},
      {"under a Windows XP root", "\\sub", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    json security = {{"file_security",
                      {{kRoot, open_to_users(c.xp ? kXpOtherAdministrator : "Administrators")},
                       {kStaged, {{"owner", "Users"}}},
                       {kVault, admins_only()}}}};
    sim::host::TempMachine vm(c.xp ? xp_machine({security}) : machine({installed("true", "2.5.0.100"), security}));
    const char *log = c.xp ? kLog32 : kLog64;
    std::string held = std::string(kStaged) + c.below;
    fill_vault(vm);
    for (auto &n : vault_names()) vm.put_file(held + "\\" + n, "the user's");
    vm.enter();
    HANDLE user = OpenFolderForWriting(held);
    ASSERT_NE(user, INVALID_HANDLE_VALUE);
    std::string listed = "file.list:" + sim::lower(held);
    vm.fault(listed, sim::FaultRule::holding());
    sim::host::Program setup(vm.dir(), sim::host::native_program("Setup"), {"/quiet"}, setup_program());
    if (held_or_ended(vm, listed, setup)) {
      for (auto &n : vault_names()) DeleteFileA((held + "\\" + n).c_str());
      EXPECT_TRUE(SetJunction(user, kVault));
    }
    sim::clear_fault(vm.dir(), listed);
    auto code = setup.wait(std::chrono::seconds(120));
    CloseHandle(user);
    ASSERT_TRUE(code.has_value()) << "Setup did not end";
    expect_vault_intact(vm);
    EXPECT_EQ(*code, 1);
    EXPECT_TRUE(logged(vm, cannot_move(ERROR_ACCESS_DENIED), log));
    EXPECT_FALSE(registered(vm));
    EXPECT_TRUE(vm.records("exit_windows").empty());
  }
}

// A user opened C:\zyrtools_temp for writing while it was open to users and
// keeps that access after the folder is protected. Once Setup has looked at
// the root and found it is not its own, and before Setup moves it aside, the
// user makes it a junction to a folder of the user's own where it stands.
// Setup never stages there: the junction is moved aside as itself, the
// user's handle with it, and Setup stages in a root it makes.
TEST(SetupStagingRoot, RootMadeAJunctionAfterItsCheck) {
  const std::string trap = "C:\\Users\\Public\\trap";
  sim::host::TempMachine vm(machine({installed("true", "2.5.0.100"), {{"file_security", {{kRoot, open_to_users()}}}}}));
  vm.put_file(trap + "\\keep.txt", "the user's");
  ASSERT_EQ(mkdir((vm.dir() + "/c/zyrtools_temp").c_str(), 0755), 0);
  vm.enter();
  HANDLE user = OpenFolderForWriting(kRoot);
  ASSERT_NE(user, INVALID_HANDLE_VALUE);
  // The root is opened once for its check, then again to be moved aside.
  const std::string move_aside = "file.open:c:\\zyrtools_temp";
  vm.fault(move_aside, sim::FaultRule::holding(1));
  sim::host::Program setup(vm.dir(), sim::host::native_program("Setup"), {"/quiet"}, setup_program());
  bool reached = held_or_ended(vm, move_aside, setup);
  EXPECT_TRUE(reached) << "Setup never came to move the root aside";
  if (reached) EXPECT_TRUE(SetJunction(user, trap));
  sim::clear_fault(vm.dir(), move_aside);
  auto code = setup.wait(std::chrono::seconds(120));
  CloseHandle(user);
  ASSERT_TRUE(code.has_value()) << "Setup did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(GetFileAttributesA((trap + "\\pvdriver").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(vm.get_file(trap + "\\keep.txt").value_or(""), "the user's");
  expect_staged(vm);
  std::vector<std::string> aside = moved_aside(vm);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(GetFileAttributesA(aside[0].c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << "the junction itself moved";
}

// The root Setup made, whose security someone changed since: a user made its
// owner, who may then rewrite its DACL, or a DACL that takes what C:\ gives
// below it, no longer protected. Setup takes neither for its own: it moves
// the root aside and stages in a root it makes.
TEST(SetupStagingRoot, RootWhoseSecurityChangedSinceSetupMadeIt) {
  enum Change { kUserOwner, kUnprotected };
  struct Case {
    const char *name;
    Change change;
  } cases[] = {{"owned by a user", kUserOwner}, {"its DACL no longer protected", kUnprotected}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine({installed("true", "2.5.0.100")}));
    ASSERT_EQ(run_setup(vm, {"/quiet"}), 0);
    ASSERT_TRUE(moved_aside(vm).empty());
    vm.enter();
    char root[] = "C:\\zyrtools_temp";
    if (c.change == kUserOwner) {
      SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
      PSID user = nullptr;
      ASSERT_TRUE(AllocateAndInitializeSid(&nt, 5, 21, 1, 2, 3, 1001, 0, 0, 0, &user));
      EXPECT_EQ(
          SetNamedSecurityInfoA(root, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, user, nullptr, nullptr, nullptr),
          DWORD(ERROR_SUCCESS));
      FreeSid(user);
    } else {
      PACL dacl = nullptr;
      PSECURITY_DESCRIPTOR sd = nullptr;
      ASSERT_EQ(
          GetNamedSecurityInfoA(root, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
          DWORD(ERROR_SUCCESS));
      EXPECT_EQ(SetNamedSecurityInfoA(root, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
                DWORD(ERROR_SUCCESS));
      LocalFree(sd);
    }
    EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
    EXPECT_EQ(moved_aside(vm).size(), 1u);
    EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), kOurScript);
    EXPECT_TRUE(registered(vm));
  }
}

// Whatever stands at the staged folder's name when Setup registers its script
// must be the folder it staged: one that another program put a junction or a
// file in place of is refused, and nothing is registered.
TEST(SetupStagingRoot, StagedFolderReplacedBeforeItIsRegistered) {
  struct Case {
    const char *name;
    bool junction;
  } cases[] = {{"a junction", true}, {"a file", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine({installed("true", "2.5.0.100")}));
    fill_vault(vm);
    // Opened once to be checked before the copy, and again after it.
    const std::string staged = "file.open:c:\\zyrtools_temp\\pvdriver";
    vm.fault(staged, sim::FaultRule::holding(1));
    sim::host::Program setup(vm.dir(), sim::host::native_program("Setup"), {"/quiet"}, setup_program());
    bool reached = held_or_ended(vm, staged, setup);
    EXPECT_TRUE(reached) << "Setup never came to check the staged folder again";
    if (reached) {
      const std::string place = vm.file(kRoot) + "/pvdriver";
      std::filesystem::rename(place, vm.file(kRoot) + "/staged");
      if (c.junction) std::filesystem::create_directory_symlink(vm.file(kVault), place);
      else vm.put_file(kStaged, "not a folder");
    }
    sim::clear_fault(vm.dir(), staged);
    auto code = setup.wait(std::chrono::seconds(120));
    ASSERT_TRUE(code.has_value()) << "Setup did not end";
    EXPECT_EQ(*code, 1);
    EXPECT_TRUE(logged(vm, "[upgrade] C:\\zyrtools_temp\\pvdriver is not the folder Setup made, refused"));
    EXPECT_TRUE(logged(vm, "[upgrade] CopyUpgradeFiles failed"));
    EXPECT_FALSE(registered(vm));
    EXPECT_TRUE(vm.records("exit_windows").empty());
    expect_vault_intact(vm);
  }
}

// Someone tries to rename the staging root while Setup registers its script,
// to put a root of their own at its name: Setup holds the root until the
// script is registered.
TEST(SetupStagingRoot, RootHeldWhileTheScriptIsRegistered) {
  sim::host::TempMachine vm(machine({installed("true", "2.5.0.100"), test_support::RootAsSinceVista()}));
  vm.fault("ini.write", sim::FaultRule::holding());
  sim::host::Program setup(vm.dir(), sim::host::native_program("Setup"), {"/quiet"}, setup_program());
  bool reached = held_or_ended(vm, "ini.write", setup);
  EXPECT_TRUE(reached) << "Setup never came to register the script";
  if (reached) {
    vm.enter();
    EXPECT_FALSE(MoveFileExA(kRoot, "C:\\zyrtools_old", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  }
  sim::clear_fault(vm.dir(), "ini.write");
  auto code = setup.wait(std::chrono::seconds(120));
  ASSERT_TRUE(code.has_value()) << "Setup did not end";
  EXPECT_EQ(*code, 0);
  expect_staged(vm);
}

// Where others may rename or replace what C:\ holds (everyone may, where
// Windows 2000 formatted the volume), a user could move the staging root
// aside once Setup has ended and put a pvdriver\shutdown.bat of their own at
// its name, which Windows would run as SYSTEM at the next shutdown: Setup
// stages and registers nothing there and exits 1, as on a stock Windows 2000,
// and touches no root an earlier Setup made.
TEST(SetupStagingRoot, NothingStagedWhereOthersMayRenameWhatCHolds) {
  struct Case {
    const char *name;
    json desc;
    bool earlier_root;  // a root an earlier Setup made, with its script
  } cases[] = {
      {"Windows Server 2019", machine({installed("true", "2.5.0.100"), test_support::RootOpenToEveryone()}), false},
      {"Windows XP", xp_machine({test_support::RootOpenToEveryone()}), false},
      {"a root an earlier Setup made",
       machine({installed("true", "2.5.0.100"), test_support::RootOpenToEveryone()}), true},
  };
  const std::string script = std::string(kStaged) + "\\shutdown.bat";
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(c.desc);
    vm.enter();
    if (c.earlier_root) {
      ASSERT_TRUE(test_support::MakeSetupsStagingRoot());
      vm.put_file(script, "@echo an earlier staging\r\n");
    }
    EXPECT_EQ(run_setup(vm, {"/quiet"}), 1);
    EXPECT_FALSE(registered(vm));
    EXPECT_TRUE(started(vm).empty());
    EXPECT_TRUE(vm.records("exit_windows").empty());
    struct stat st {};
    if (c.earlier_root) EXPECT_EQ(vm.get_file(script).value_or(""), "@echo an earlier staging\r\n");
    else EXPECT_NE(lstat(vm.file(kRoot).c_str(), &st), 0) << "no root is made";
    // The user's move: the root aside, a script of their own at its name.
    if (lstat(vm.file(kRoot).c_str(), &st) == 0) std::filesystem::rename(vm.file(kRoot), vm.file(kRoot) + ".aside");
    vm.put_file(script, "@echo the user's\r\n");
    EXPECT_FALSE(registered(vm));
  }
}

// A name that the ANSI functions list with a '\' in it (best fit) is one
// entry of its folder: removing a staged folder or copying the upgrade tree
// never reaches outside it.
TEST(SetupStagingRoot, BestFitNameStaysInItsFolder) {
  enum Where { kUsersRoot, kOwnStaging, kUpgradeTree };
  struct Case {
    const char *name;
    int code_page;
    wchar_t backslash;  // what best fit turns into '\' on that code page
    Where where;
  } cases[] = {
      {"a user's entry under a root left open to users", 1252, 0xFF3C, kUsersRoot},
      {"an entry of Setup's own staged folder", 1252, 0xFF3C, kOwnStaging},
      {"a yen sign on a Japanese code page", 932, 0xA5, kOwnStaging},
      {"a won sign on a Korean code page", 949, 0x20A9, kOwnStaging},
      {"a file of the upgrade tree", 1252, 0xFF3C, kUpgradeTree},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring wide = L"x";
    for (const wchar_t *part : {L"..", L"..", L"..", L"ProgramData", L"vault"}) wide += c.backslash + std::wstring(part);
    const std::string name = sim::to_utf8(wide);
    std::vector<json> desc = {installed("true", "2.5.0.100"), {{"ansi_code_page", c.code_page}},
                              {{"file_security", {{kVault, admins_only()}}}}};
    if (c.where == kUsersRoot) desc.push_back({{"file_security", {{kRoot, open_to_users()}}}});
    sim::host::TempMachine vm(machine(desc));
    fill_vault(vm);
    if (c.where == kOwnStaging) ASSERT_EQ(run_setup(vm, {"/quiet"}), 0);
    if (c.where == kUpgradeTree) vm.put_file(std::string(kTree) + "\\" + name, "from the media");
    else vm.put_file(std::string(kStaged) + "\\" + name + "\\f00.dat", "in the staged folder");
    EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
    expect_vault_intact(vm);
    EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), kOurScript);
    EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\" + name).value_or("none"),
              c.where == kUpgradeTree ? "from the media" : "none");
  }
}

// A user links a name in the staging folder the user made to an
// administrators' read-only file: the attribute is the file's, and it stays.
TEST(SetupStagingRoot, HardLinkToAReadOnlyFile) {
  sim::host::TempMachine vm(machine(
      {installed("true", "2.5.0.100"),
       {{"file_security", {{kRoot, open_to_users()}, {kStaged, {{"owner", "Users"}}}, {kVault, admins_only()}}}}}));
  fill_vault(vm);
  const std::string file = std::string(kVault) + "\\f00.dat";
  vm.put_file(std::string(kStaged) + "\\readme.txt", "the user's");
  vm.enter();
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateHardLinkA((std::string(kStaged) + "\\link.dat").c_str(), file.c_str(), nullptr));
  EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
  EXPECT_TRUE(GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_READONLY);
  expect_vault_intact(vm);
  expect_staged(vm);
}

// A root Setup did not make and cannot move aside, since someone holds it or
// a file in it open without sharing deletes: Setup says so and exits 1. It
// registers nothing, and takes out the registration an earlier Setup left,
// whose script lies in that root, so that nothing of it runs at shutdown.
TEST(SetupStagingRoot, RootThatCannotBeMovedAside) {
  struct Case {
    const char *name;
    std::string held;
    int error;
  } cases[] = {
      {"the root held without delete sharing", kRoot, ERROR_SHARING_VIOLATION},
      {"a file in it held open", std::string(kStaged) + "\\shutdown.bat", ERROR_ACCESS_DENIED},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(
        machine({installed("true", "2.5.0.100"), {{"file_security", {{kRoot, open_to_users()}}}}}));
    vm.put_file(std::string(kStaged) + "\\shutdown.bat", "@echo an earlier staging\r\n");
    vm.put_file(kScriptsIni, "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n");
    vm.enter();
    HANDLE held = CreateFileA(c.held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(run_setup(vm, {"/quiet"}), 1);
    CloseHandle(held);
    EXPECT_TRUE(logged(vm, cannot_move(c.error)));
    EXPECT_TRUE(logged(vm, "[upgrade] CopyUpgradeFiles failed"));
    EXPECT_FALSE(registered(vm));
    EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), "@echo an earlier staging\r\n");
    EXPECT_TRUE(moved_aside(vm).empty());
    EXPECT_TRUE(started(vm).empty());
    EXPECT_TRUE(vm.records("exit_windows").empty());
  }
}

// A user makes C:\zyrtools_temp again right after Setup moved the user's
// first one aside: that one is moved aside too, and Setup stages in the root
// it makes.
TEST(SetupStagingRoot, RootMadeAgainAfterItWasMovedAside) {
  sim::host::TempMachine vm(machine({installed("true", "2.5.0.100")}));
  vm.put_file(std::string(kStaged) + "\\shutdown.bat", "@echo the user's\r\n");
  // The first folder Setup makes is the root, which is there already; the
  // second comes after the user's root was moved aside.
  vm.fault("file.create_directory", sim::FaultRule::holding(1));
  sim::host::Program setup(vm.dir(), sim::host::native_program("Setup"), {"/quiet"}, setup_program());
  struct stat st {};
  if (held_or_ended(vm, "file.create_directory", setup) && lstat(vm.file(kRoot).c_str(), &st) != 0)
    vm.put_file(std::string(kStaged) + "\\shutdown.bat", "@echo the user's again\r\n");
  sim::clear_fault(vm.dir(), "file.create_directory");
  auto code = setup.wait(std::chrono::seconds(120));
  ASSERT_TRUE(code.has_value()) << "Setup did not end";
  EXPECT_EQ(*code, 0);
  expect_staged(vm);
  std::vector<std::string> aside = moved_aside(vm);
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(vm.get_file(aside[0] + "\\pvdriver\\shutdown.bat").value_or(""), "@echo the user's\r\n");
  EXPECT_EQ(vm.get_file(aside[1] + "\\pvdriver\\shutdown.bat").value_or(""), "@echo the user's again\r\n");
}

// After a physical-to-virtual conversion the staged script runs at once.
// Someone tries to rename the root while Setup starts the script, to put a
// root of their own at its name: Setup holds the root until it ends.
TEST(SetupStagingRoot, RootHeldWhileTheScriptRuns) {
  sim::host::TempMachine vm(machine({{{"registry", {{kInstallKey, {{"p2vflag", text_value("1")}}}}}}, good_xenpci(),
                                     test_support::RootAsSinceVista()}));
  vm.fault("process.create", sim::FaultRule::holding());
  sim::host::Program setup(vm.dir(), sim::host::native_program("Setup"), {"/quiet"}, setup_program());
  bool held = sim::wait_held(vm.dir(), "process.create", 1, 60000);
  EXPECT_TRUE(held) << "Setup never came to start the script";
  if (held) {
    vm.enter();
    EXPECT_FALSE(MoveFileExA(kRoot, "C:\\zyrtools_old", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  }
  sim::clear_fault(vm.dir(), "process.create");
  auto code = setup.wait(std::chrono::seconds(120));
  ASSERT_TRUE(code.has_value()) << "Setup did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(started(vm), std::vector<std::string>{"\"C:\\zyrtools_temp\\pvdriver\\shutdown.bat\""});
  EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), kOurScript);
}

// Upgrading twice in a row: the second Setup finds the root the first one
// made, and stages in it again.
TEST(SetupStagingRoot, UpgradingTwiceInARow) {
  struct Case {
    const char *name;
    json desc;
    const char *log;
    const char *script;
  } cases[] = {
      {"Windows XP", xp_machine(), kLog32, "@echo xp\r\n"},
      {"Windows Server 2019", machine({installed("true", "2.5.0.100")}), kLog64, kOurScript},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(c.desc);
    const std::string left_over = std::string(kStaged) + "\\left over.txt";
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      EXPECT_EQ(run_setup(vm, {"/quiet"}), 0);
      EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), c.script);
      EXPECT_FALSE(vm.get_file(left_over).has_value()) << "the first staging's folder goes before the second";
      vm.put_file(left_over, "from the first staging");
    }
    ASSERT_FALSE(log_lines(vm, c.log).empty()) << "no log, so no line of a move-aside could be seen";
    EXPECT_TRUE(moved_aside(vm, c.log).empty());
    EXPECT_EQ(vm.records("exit_windows").size(), 2u);
  }
}

}  // namespace
