// The library's log file where a user put something at its name first:
// C:\vmlink.log lies in the root of C:, where any user may create files on
// some machines (Windows 2000, or a C: made before Vista on a machine whose
// Windows lies on another drive), and the process that logs may run as
// SYSTEM. Each line is logged by a process of its own, since the library
// keeps the file it opened.
#include <gtest/gtest.h>

#include <windows.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sharedmem/library/vmlink_internal.h"
#include "sim/host/machine.h"

namespace {

// Logs one line in a process of its own, which keeps the log it opens.
void log_line_in_a_child(int line) {
  pid_t child = fork();
  if (child == 0) {
    PrintLog(line, LOG_KIND_ERROR, L" [ERROR] a line\n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A hard link or a symbolic link to a file the user may only read: no line
// reaches that file. The link loses its name (what it leads to stays as it
// is) and the line goes to a log of the library's own, so that the link stops
// the file log no longer than its maker keeps putting it back. Where the name
// cannot go (a second name of a read-only file, which Windows deletes no
// name of), the message goes to the event log with the failure's line.
TEST(LibraryLogFile, NeverWrittenThroughALinkOrAnotherName) {
  sim::host::TempMachine vm;
  const std::string hive = "C:\\Windows\\System32\\config\\SOFTWARE";
  vm.put_file(hive, "the registry's hive");
  vm.enter();
  setenv("VMLINK_LOG_FILE", "true", 1);
  setenv("VMLINK_LOG_LEVEL", "error", 1);
  const std::string log = vm.dir() + "/c/vmlink.log";
  enum Link { kHard, kSymbolic, kHardToReadOnly };
  struct Case {
    const char *name;
    Link link;
  } cases[] = {{"a hard link", kHard}, {"a symbolic link", kSymbolic}, {"a hard link to a read-only file", kHardToReadOnly}};
  int line = 10;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = vm.records("eventlog").size();
    ASSERT_TRUE(SetFileAttributesA(hive.c_str(), c.link == kHardToReadOnly ? FILE_ATTRIBUTE_READONLY
                                                                           : FILE_ATTRIBUTE_NORMAL));
    if (c.link == kSymbolic) ASSERT_EQ(symlink(vm.file(hive).c_str(), log.c_str()), 0);
    else ASSERT_TRUE(CreateHardLinkA("C:\\vmlink.log", hive.c_str(), nullptr));
    log_line_in_a_child(++line);
    EXPECT_EQ(vm.get_file(hive).value_or("deleted"), "the registry's hive");
    auto events = vm.records("eventlog");
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    const std::string written = "Line:" + std::to_string(line) + "----> [ERROR] a line\r\n";
    if (c.link == kHardToReadOnly) {
      ASSERT_EQ(events.size(), from + 1);
      EXPECT_NE(events.back()["strings"][0].get<std::string>().find("Line:" + std::to_string(line) +
                                                                    "---->open log file C:\\vmlink.log error"),
                std::string::npos);
      EXPECT_EQ(st.st_nlink, 2u) << "the link stays";
    } else {
      EXPECT_EQ(events.size(), from);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << "a log of its own";
      EXPECT_NE(vm.get_file("C:\\vmlink.log").value_or("").find(written), std::string::npos);
    }
    ASSERT_EQ(unlink(log.c_str()), 0);
  }
  unsetenv("VMLINK_LOG_FILE");
  unsetenv("VMLINK_LOG_LEVEL");
}

}  // namespace
