// A file the monitor writes in a folder it holds, for a program it starts as
// LocalSystem to read: written through the folder's handle, and held only
// when it reads back as written.
#include <windows.h>

#include <string.h>

#include <filesystem>
#include <string>
#include <thread>

#include "monitor/base/system_files.h"
#include "monitor_fixture.h"
#include "tests/support/junction.h"

using namespace monitor_test;

namespace {

const char kFolder[] = "C:\\Program Files (x86)\\Hollinpack";
const char kVault[] = "C:\\ProgramData\\vault";
const char kScript[] = "select disk 2\r\noffline DISK\r\n";

// The tools' folder, empty, and a folder of the administrators elsewhere.
sim::json empty_folder() {
  return machine({{"files",
                   {{"C:\\Program Files (x86)\\Hollinpack\\bin\\version.ini", nullptr},
                    {std::string(kVault) + "\\data.bin", "administrators only"}}}});
}

// A user who opened the folder while it was open to users empties it and
// makes it a junction to the administrators' folder after the monitor has
// held and checked it: the script is not written there, nor anywhere else.
TEST(SystemFiles, HeldFolderMadeAJunctionBeforeTheScriptIsWritten) {
  sim::host::TempMachine vm(empty_folder());
  std::filesystem::create_directories(vm.dir() + "/c/Program Files (x86)/Hollinpack");
  vm.enter();
  HANDLE user = test_support::OpenFolderForWriting(kFolder);
  ASSERT_NE(user, INVALID_HANDLE_VALUE);
  SystemFiles files;
  char failed[MAX_PATH], path[MAX_PATH];
  ASSERT_TRUE(HoldSystemFolder(kFolder, &files, failed)) << failed;
  ASSERT_TRUE(test_support::SetJunction(user, kVault));
  CloseHandle(user);
  EXPECT_FALSE(WriteSystemFile(&files, "offline.txt", kScript, path));
  EXPECT_EQ(files.count, files.folders) << "nothing held besides the folders";
  EXPECT_FALSE(vm.get_file(std::string(kVault) + "\\offline.txt").has_value());
  EXPECT_EQ(vm.get_file(std::string(kVault) + "\\data.bin").value_or(""), "administrators only");
}

// A script left from before the folder was protected, with an entry that
// still lets users write it: a user rewrites it between the monitor's write
// and the monitor's hold of it, to a text of the same length. The read-back
// sees the user's text, and the script is not held for the program to run.
TEST(SystemFiles, ScriptRewrittenBeforeItIsHeld) {
  sim::host::TempMachine vm(empty_folder());
  const std::string script = std::string(kFolder) + "\\offline.txt";
  vm.put_file(script, "select disk 0\r\nclean\r\n");
  vm.enter();
  SystemFiles files;
  char failed[MAX_PATH], path[MAX_PATH];
  ASSERT_TRUE(HoldSystemFolder(kFolder, &files, failed)) << failed;
  // The first open writes the script; the second holds it.
  const std::string open_of_script = "file.open:" + sim::lower(script);
  vm.fault(open_of_script, sim::FaultRule::holding(1));
  int written = -1;
  DWORD error = 0;
  std::thread monitor([&] {
    written = WriteSystemFile(&files, "offline.txt", kScript, path);
    error = GetLastError();
  });
  bool held = sim::wait_held(vm.dir(), open_of_script, 1, 120000);
  EXPECT_TRUE(held) << "the script was never held";
  if (held) {
    EXPECT_EQ(vm.get_file(script).value_or(""), kScript);
    const char users[] = "select disk 0\r\nclean\r\nclean\r\n";
    static_assert(sizeof(users) == sizeof(kScript), "the user's text is as long as the monitor's");
    vm.put_file(script, users);
  }
  sim::clear_fault(vm.dir(), open_of_script);
  monitor.join();
  EXPECT_EQ(written, 0);
  EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(files.count, files.folders) << "nothing held besides the folders";
  EXPECT_FALSE(files.until_end);
}

// A user who may read the tools' files gives the script or its log a second
// name in a folder of the user's. That gives the user nothing and stops no
// disk offline: the monitor writes and holds a file of its own under the
// name, and the user's name keeps what it had.
TEST(SystemFiles, SecondNameElsewhereStopsNothing) {
  for (const char *name : {"offline.txt", "offline.log"}) {
    SCOPED_TRACE(name);
    const bool script = strcmp(name, "offline.txt") == 0;
    sim::host::TempMachine vm(empty_folder());
    const std::string file = std::string(kFolder) + "\\" + name, theirs = std::string("C:\\Users\\Public\\") + name;
    vm.put_file(file, "from before");
    std::filesystem::create_directories(vm.dir() + "/c/Users/Public");
    std::filesystem::create_hard_link(vm.file(file), vm.file(theirs));
    vm.enter();
    SystemFiles files;
    char failed[MAX_PATH], path[MAX_PATH];
    ASSERT_TRUE(HoldSystemFolder(kFolder, &files, failed)) << failed;
    EXPECT_TRUE(script ? WriteSystemFile(&files, name, kScript, path) : HoldSystemLog(&files, name, path));
    EXPECT_EQ(files.count, files.folders + 1) << "the file is held";
    EXPECT_EQ(vm.get_file(file).value_or("none"), script ? kScript : "");
    EXPECT_EQ(std::filesystem::hard_link_count(vm.file(file)), 1u);
    EXPECT_EQ(vm.get_file(theirs).value_or("none"), "from before");
  }
}

}  // namespace
