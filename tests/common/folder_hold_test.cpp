// The folder hold and the log of the programs that run as SYSTEM or
// elevated, as a plain user attacks them through handles the user opened
// while a folder was still open to users: such a handle keeps its access
// after the folder is protected.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/protected_path/protected_log.h"
#include "common/protected_path/protected_path.h"
#include "sim/host/machine.h"
#include "tests/support/junction.h"

namespace {

const char kFolder[] = "C:\\Program Files (x86)\\Hollinpack";
const char kVault[] = "C:\\ProgramData\\vault";

// A 64-bit Windows Server 2019 whose Program Files folder holds the tools'
// folder, empty, and an administrators' folder elsewhere.
void prepare(const sim::host::TempMachine &vm) {
  vm.put_file(std::string(kVault) + "\\data.bin", "administrators only");
  std::filesystem::create_directories(vm.dir() + "/c/Program Files (x86)/Hollinpack");
  vm.enter();
}

// The user empties the folder the log is written in and makes it a junction
// to the administrators' folder where it stands, after the folders were
// checked and before the log is opened. The log is opened in the folder held,
// never where its path now leads: nothing is created or written there.
TEST(ProtectedLog, HeldFolderMadeAJunctionBeforeTheLogIsOpened) {
  struct Case {
    const char *name;
    const char *log;
    DWORD size_limit;
  } cases[] = {
      {"the monitor's log, deleted when too large", "pvdriver_monitor.log", 10240},
      {"Setup's log", "hollinpack.log", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm;
    prepare(vm);
    HANDLE user = test_support::OpenFolderForWriting(kFolder);
    ASSERT_NE(user, INVALID_HANDLE_VALUE);
    const std::string open_of_log = "file.open:" + sim::lower(std::string(kFolder) + "\\" + c.log);
    vm.fault(open_of_log, sim::FaultRule::holding());
    int written = -1;
    std::thread writer([&] { written = WriteProtectedLog(kFolder, c.log, "a line\r\n", c.size_limit); });
    bool held = sim::wait_held(vm.dir(), open_of_log, 1, 120000);
    EXPECT_TRUE(held) << "the log was never opened";
    if (held) EXPECT_TRUE(test_support::SetJunction(user, kVault));
    sim::clear_fault(vm.dir(), open_of_log);
    writer.join();
    CloseHandle(user);
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(vm.get_file(std::string(kVault) + "\\" + c.log).has_value());
    EXPECT_EQ(vm.get_file(std::string(kVault) + "\\data.bin").value_or(""), "administrators only");
  }
}

// A user who may read a log makes a second name for it in a folder of the
// user's, or a log's name in the folder was left as another name of an
// administrators' file: no line goes through a shared name, and neither is
// the log stopped for good. Its name in the held folder goes, what the other
// name holds stays as it is, and the log goes on in a file of its own.
TEST(ProtectedLog, SecondNameStopsNoLog) {
  const std::string user_name = "C:\\Users\\Public\\kept.log", admins_file = std::string(kVault) + "\\data.bin";
  const std::string big(20000, 'a');
  struct Case {
    const char *name;
    const char *log;
    DWORD size_limit;
    const char *line;   // NULL: the size check alone
    bool users;         // the other name is the user's; else the log is another name of data.bin
    const char *after;  // the log in the held folder afterwards, or NULL for none
  } cases[] = {
      {"the monitor's log, with a user's second name", "pvdriver_monitor.log", 10240, "a line\r\n", true,
       "a line\r\n"},
      {"the monitor's log too large, with a user's second name", "pvdriver_monitor.log", 10240, nullptr, true, nullptr},
      {"Setup's log, with a user's second name", "hollinpack.log", 0, "a line\r\n", true, "a line\r\n"},
      {"Setup's log as another name of an administrators' file", "hollinpack.log", 0, "a line\r\n", false,
       "a line\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm;
    prepare(vm);
    const std::string log = std::string(kFolder) + "\\" + c.log;
    const std::string other = c.users ? user_name : admins_file;
    const std::string before = c.users ? big : "administrators only";
    if (c.users) {
      vm.put_file(log, before);
      std::filesystem::create_directories(vm.dir() + "/c/Users/Public");
      std::filesystem::create_hard_link(vm.file(log), vm.file(other));
    } else {
      std::filesystem::create_hard_link(vm.file(other), vm.file(log));
    }
    EXPECT_EQ(WriteProtectedLog(kFolder, c.log, c.line, c.size_limit), 1);
    auto now = vm.get_file(log);
    EXPECT_EQ(now.has_value(), c.after != nullptr);
    if (now && c.after) EXPECT_EQ(*now, c.after);
    if (now) EXPECT_EQ(std::filesystem::hard_link_count(vm.file(log)), 1u);
    EXPECT_TRUE(vm.get_file(other) == before) << "the other name's file is left as it was";
  }
}

// While a folder and the way down to it are held, no one opens one of them
// for deleting: a user who could, through a handle from before the folder was
// protected, would rename it away and put a folder of the user's at its name.
// A handle for deleting that the user opened before makes the hold fail.
TEST(ProtectedFolder, HoldSharesNoDeletes) {
  sim::host::TempMachine vm;
  prepare(vm);
  const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handles[8];
  int held = 0;
  char failed[MAX_PATH];
  ASSERT_TRUE(HoldProtectedFolder(kFolder, handles, 8, &held, failed)) << failed;
  ASSERT_EQ(held, 3);
  for (const char *path : {kFolder, "C:\\Program Files (x86)"}) {
    SCOPED_TRACE(path);
    HANDLE user = CreateFileA(path, DELETE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    EXPECT_EQ(user, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    if (user != INVALID_HANDLE_VALUE) CloseHandle(user);
  }
  EXPECT_FALSE(MoveFileExA(kFolder, "C:\\Program Files (x86)\\Hollinpack.old", 0));
  EXPECT_FALSE(RemoveDirectoryA(kFolder));
  while (held > 0) CloseHandle(handles[--held]);
  EXPECT_NE(GetFileAttributesA(kFolder), INVALID_FILE_ATTRIBUTES);

  HANDLE user = CreateFileA(kFolder, DELETE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(user, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(HoldProtectedFolder(kFolder, handles, 8, &held, failed));
  EXPECT_EQ(held, 0);
  EXPECT_STREQ(failed, kFolder);
  CloseHandle(user);
}

}  // namespace
