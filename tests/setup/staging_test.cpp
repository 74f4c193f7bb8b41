// Staging the upgrade tree into C:\zyrtools_temp\pvdriver: the copy, staging
// again, and the security of the staging folder.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "setup/setup_state.h"
#include "setup/upgrade_staging.h"
#include "setup_fixture.h"

using namespace setup_test;
using sim::json;

namespace {

const char kOsDir[] = "windows 2019_64";

bool exists(const sim::host::TempMachine &vm, const std::string &winpath) {
  struct stat st {};
  return lstat(vm.file(winpath).c_str(), &st) == 0;
}

TEST(SetupStaging, CopiesTheTree) {
  struct Case {
    const char *name;
    std::vector<std::string> files;  // under the tree
    std::vector<std::string> folders;
    json desc;
    bool ok;
  } cases[] = {
      {"nested folders and an empty one", {"shutdown.bat", "bin\\guestwatch.exe", "drivers\\x64\\xenvbd.sys"},
       {"temp"}, json::object(), true},
      {"a read-only file", {"shutdown.bat", "bin\\readonly.dll"}, {}, json::object(), true},
      {"a file locked by another program", {"shutdown.bat", "bin\\locked.dll"}, {},
       {{"locked_files", {std::string(kTree) + "\\bin\\locked.dll"}}}, false},
      {"a path beyond 259 characters", {"shutdown.bat", std::string(120, 'a') + "\\" + std::string(120, 'b')}, {},
       json::object(), false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine({{{"files", {{std::string(kTree) + "\\bin\\guestwatch.exe", nullptr}}}}, c.desc}));
    for (auto &f : c.files) vm.put_file(std::string(kTree) + "\\" + f, "content of " + f);
    for (auto &d : c.folders) mkdir(vm.file(std::string(kTree) + "\\" + d).c_str(), 0755);
    chmod(vm.file(std::string(kTree) + "\\bin\\readonly.dll").c_str(), 0444);
    InProcess in(vm);
    EXPECT_EQ(CopyUpgradeFiles(kOsDir), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(exists(vm, kStaged)) << "a failed staging leaves no folder";
      EXPECT_TRUE(exists(vm, "C:\\zyrtools_temp"));
      continue;
    }
    for (auto &f : c.files)
      EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\" + f).value_or("missing"), "content of " + f);
    for (auto &d : c.folders) EXPECT_TRUE(exists(vm, std::string(kStaged) + "\\" + d));
  }
}

// Staging twice gives the same folder: the first staging's files are gone,
// read-only ones included.
TEST(SetupStaging, StagingAgain) {
  sim::host::TempMachine vm(machine());
  vm.put_file(std::string(kTree) + "\\bin\\readonly.dll", "ro");
  chmod(vm.file(std::string(kTree) + "\\bin\\readonly.dll").c_str(), 0444);
  InProcess in(vm);
  ASSERT_TRUE(CopyUpgradeFiles(kOsDir));
  vm.put_file(std::string(kStaged) + "\\left over.txt", "old");
  unlink(vm.file(std::string(kTree) + "\\bin\\guestwatch.exe").c_str());
  ASSERT_TRUE(CopyUpgradeFiles(kOsDir));
  EXPECT_FALSE(exists(vm, std::string(kStaged) + "\\left over.txt"));
  EXPECT_FALSE(exists(vm, std::string(kStaged) + "\\bin\\guestwatch.exe"));
  EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\bin\\readonly.dll").value_or(""), "ro");
  EXPECT_TRUE(DeleteUpgradeTempFolder());
  EXPECT_FALSE(exists(vm, kStaged));
  EXPECT_TRUE(DeleteUpgradeTempFolder()) << "nothing to remove";
}

// Starting Setup from another folder still finds the tree beside the program.
TEST(SetupStaging, TreeBesideTheProgram) {
  sim::host::TempMachine vm(machine());
  vm.put_file("C:\\UpgradeDir\\windows 2019_64\\shutdown.bat", "wrong tree");
  InProcess in(vm);
  sim::set_current_directory("C:\\");
  ASSERT_TRUE(CopyUpgradeFiles(kOsDir));
  EXPECT_EQ(vm.get_file(std::string(kStaged) + "\\shutdown.bat").value_or(""), "@echo finishing the upgrade\r\n");
}

// The owner and the SIDs of the DACL entries of a path, as Windows reports them.
struct Security {
  std::string owner;
  std::vector<std::string> dacl;
};

std::string sid_name(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid)) return "SYSTEM";
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return "Administrators";
  if (IsWellKnownSid(sid, WinBuiltinUsersSid)) return "Users";
  return "other";
}

Security security_of(const char *path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  Security out;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  out.owner = sid_name(owner);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void *ace = nullptr;
    GetAce(dacl, i, &ace);
    out.dacl.push_back(sid_name(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart));
  }
  LocalFree(sd);
  return out;
}

// C:\ lets every user create folders and passes them the right to change
// what lies below it: the staging root and everything in it, the script
// included, are for SYSTEM and Administrators only.
TEST(SetupStaging, ProtectedStagingFolder) {
  sim::host::TempMachine vm(machine({{{"file_security",
                                       {{"C:\\", {{"owner", "SYSTEM"},
                                                  {"dacl",
                                                   {{{"sid", "Users"}, {"mask", 0x6}, {"flags", 0}},
                                                    {{"sid", "Users"}, {"mask", 0x1301BF}, {"flags", 0xB}}}}}}}}}}));
  InProcess in(vm);
  ASSERT_TRUE(CopyUpgradeFiles(kOsDir));
  const std::vector<std::string> admins_only = {"SYSTEM", "Administrators"};
  for (const char *path : {"C:\\zyrtools_temp", kStaged, "C:\\zyrtools_temp\\pvdriver\\shutdown.bat"}) {
    SCOPED_TRACE(path);
    Security s = security_of(path);
    EXPECT_EQ(s.dacl, admins_only);
    EXPECT_NE(s.owner, "Users");
  }
  json set = sim::read_json(vm.dir() + "/file_security_set.json", json::object());
  EXPECT_TRUE(set["c:\\zyrtools_temp"].value("protected", false)) << "nothing inherited from C:\\";
}

// A root Setup did not make with its protected security, or whose identity
// it did not record then, may have been open to users, who may still hold it:
// it is moved aside whole, as it is, and never walked; Setup stages in a root
// it makes.
TEST(SetupStaging, RootNotMadeBySetupIsMovedAside) {
  const char kProtected[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)";
  enum Root { kPlanted, kLink, kSetupsOpenedLater, kAnotherAtItsName };
  struct Case {
    const char *name;
    json desc;
    Root root;
  } cases[] = {
      {"made by a user", {{"file_security", {{"C:\\zyrtools_temp", {{"owner", "Users"}}}}}}, kPlanted},
      {"made by an administrator before, open to users",
       {{"file_security",
         {{"C:\\zyrtools_temp", {{"owner", "Administrators"},
                                 {"dacl", {{{"sid", "Users"}, {"mask", 0x1F01FF}, {"flags", 3}}}}}}}}},
       kPlanted},
      {"protected after it was made",
       {{"file_security",
         {{"C:\\zyrtools_temp",
           {{"owner", "Administrators"},
            {"protected", true},
            {"dacl",
             {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}, {"flags", 3}},
              {{"sid", "Administrators"}, {"mask", 0x1F01FF}, {"flags", 3}}}}}}}}},
       kPlanted},
      {"a junction", json::object(), kLink},
      {"Setup's own, opened to users later", json::object(), kSetupsOpenedLater},
      {"another folder at the name of Setup's own", json::object(), kAnotherAtItsName},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine({c.desc}));
    vm.put_file("C:\\Users\\Public\\keep.txt", "keep");
    InProcess in(vm);
    bIsWow64 = TRUE;
    if (c.root == kSetupsOpenedLater || c.root == kAnotherAtItsName) ASSERT_TRUE(CopyUpgradeFiles(kOsDir));
    if (c.root == kSetupsOpenedLater) {
      PSECURITY_DESCRIPTOR sd = nullptr;
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kProtected, SDDL_REVISION_1, &sd, nullptr));
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
      char root[] = "C:\\zyrtools_temp";
      ASSERT_EQ(SetNamedSecurityInfoA(root, SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr),
                DWORD(ERROR_SUCCESS));
      LocalFree(sd);
    }
    // Setup's security stays with the name; the folder is another.
    if (c.root == kAnotherAtItsName)
      ASSERT_EQ(rename((vm.dir() + "/c/zyrtools_temp").c_str(), (vm.dir() + "/c/elsewhere").c_str()), 0);
    if (c.root == kLink)
      ASSERT_EQ(symlink(vm.file("C:\\Users\\Public").c_str(), (vm.dir() + "/c/zyrtools_temp").c_str()), 0);
    else
      vm.put_file("C:\\zyrtools_temp\\pvdriver\\shutdown.bat", "planted");
    EXPECT_TRUE(CopyUpgradeFiles(kOsDir));
    EXPECT_EQ(vm.get_file("C:\\Users\\Public\\keep.txt").value_or(""), "keep");
    EXPECT_EQ(vm.get_file("C:\\zyrtools_temp\\pvdriver\\shutdown.bat").value_or(""), "@echo finishing the upgrade\r\n");
    EXPECT_EQ(security_of("C:\\zyrtools_temp").dacl, (std::vector<std::string>{"SYSTEM", "Administrators"}));
    std::vector<std::string> aside = moved_aside(vm);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(vm.get_file(aside[0] + (c.root == kLink ? "\\keep.txt" : "\\pvdriver\\shutdown.bat")).value_or(""),
              c.root == kLink ? "keep" : "planted");
  }
}

// The root is held, without delete sharing, from its check to the end of
// the staging: a swap for a junction in between is refused, and nothing is
// staged where the junction leads.
TEST(SetupStaging, RootSwappedWhileCheckedIsRefused) {
  sim::host::TempMachine vm(machine());
  vm.put_file("C:\\Users\\Public\\trap\\keep.txt", "the user's");
  InProcess in(vm);
  const std::vector<std::string> trap_dacl = security_of("C:\\Users\\Public\\trap").dacl;
  bIsWow64 = TRUE;
  ASSERT_TRUE(CopyUpgradeFiles(kOsDir));
  // The second staging's first folder made, after its check of the root, is
  // the staging folder.
  vm.fault("file.create_directory", sim::FaultRule::holding(1));
  bool staged = false;
  std::thread setup([&] { staged = CopyUpgradeFiles(kOsDir); });
  bool held = sim::wait_held(vm.dir(), "file.create_directory", 1, 60000);
  EXPECT_TRUE(held) << "Setup never came to make the staging folder";
  if (held) {
    EXPECT_FALSE(MoveFileExA("C:\\zyrtools_temp", "C:\\zyrtools_old", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  }
  sim::clear_fault(vm.dir(), "file.create_directory");
  setup.join();
  EXPECT_TRUE(staged);
  EXPECT_FALSE(exists(vm, "C:\\Users\\Public\\trap\\pvdriver"));
  EXPECT_EQ(security_of("C:\\Users\\Public\\trap").dacl, trap_dacl) << "the junction's target keeps its security";
}

// Windows XP leaves a program path that does not fit unterminated: staging
// stops before it changes anything, and reads nothing beyond the buffer.
TEST(SetupStaging, OwnFolderThatCannotBeRead) {
  sim::host::TempMachine vm(machine({{{"os", {{"major", 5}, {"minor", 2}}}}}));
  InProcess in(vm);
  bIsWow64 = FALSE;
  std::string long_path = "C:\\" + std::string(250, 'm') + "\\Setup.exe";
  setenv("SIM_PROGRAM_PATH", long_path.c_str(), 1);
  EXPECT_FALSE(CopyUpgradeFiles(kOsDir));
  EXPECT_TRUE(logged(vm, "[upgrade] GetModuleFileName failed with 122", kLog32));
  EXPECT_FALSE(exists(vm, "C:\\zyrtools_temp"));
}

// A junction inside the staging folder goes as a link; what it points to stays.
TEST(SetupStaging, JunctionsAreNotFollowed) {
  sim::host::TempMachine vm(machine());
  vm.put_file("C:\\Windows\\important.dll", "system file");
  vm.put_file("C:\\zyrtools_temp\\pvdriver\\readme.txt", "old");
  ASSERT_EQ(symlink(vm.file("C:\\Windows").c_str(), (vm.dir() + "/c/zyrtools_temp/pvdriver/link").c_str()), 0);
  InProcess in(vm);
  ASSERT_TRUE(CopyUpgradeFiles(kOsDir));
  EXPECT_EQ(vm.get_file("C:\\Windows\\important.dll").value_or(""), "system file");
  EXPECT_FALSE(exists(vm, std::string(kStaged) + "\\link"));
  ASSERT_EQ(symlink(vm.file("C:\\Windows").c_str(), (vm.dir() + "/c/zyrtools_temp/pvdriver/link").c_str()), 0);
  ASSERT_TRUE(DeleteUpgradeTempFolder());
  EXPECT_EQ(vm.get_file("C:\\Windows\\important.dll").value_or(""), "system file");
}

}  // namespace
