// The library's log file where a user put something at its name first:
// C:\vmlink.log lies in the root of C:, where any user may create files on
// some machines (Windows 2000, or a C: made before Vista on a machine whose
// Windows lies on another drive), and the process that logs may run as
// SYSTEM. A process of its own, since the library keeps the file it opened.
#include <gtest/gtest.h>

#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "sharedmem/library/vmlink_internal.h"
#include "sim/host/machine.h"

namespace {

// A hard link or a symbolic link to a file the user may only read: no line
// reaches that file, and each message goes to the event log with the
// failure's line instead. A log of the library's own is written again.
TEST(LibraryLogFile, NeverWrittenThroughALinkOrAnotherName) {
  sim::host::TempMachine vm;
  const std::string hive = "C:\\Windows\\System32\\config\\SOFTWARE";
  vm.put_file(hive, "the registry's hive");
  vm.enter();
  setenv("VMLINK_LOG_FILE", "true", 1);
  setenv("VMLINK_LOG_LEVEL", "error", 1);
  const std::string link = vm.dir() + "/c/vmlink.log";
  struct Case {
    const char *name;
    bool hard;
  } cases[] = {{"a hard link", true}, {"a symbolic link", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = vm.records("eventlog").size();
    if (c.hard) ASSERT_TRUE(CreateHardLinkA("C:\\vmlink.log", hive.c_str(), nullptr));
    else ASSERT_EQ(symlink(vm.file(hive).c_str(), link.c_str()), 0);
    {
#if defined(__SANITIZE_ADDRESS__)
      __lsan::ScopedDisabler kept_open;  // a log opened stays open
#endif
      PrintLog(10, LOG_KIND_ERROR, L" [ERROR] a line\n");
    }
    EXPECT_EQ(vm.get_file(hive).value_or("deleted"), "the registry's hive");
    auto events = vm.records("eventlog");
    ASSERT_EQ(events.size(), from + 1);
    EXPECT_NE(events.back()["strings"][0].get<std::string>().find("Line:10---->open log file C:\\vmlink.log error"),
              std::string::npos);
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
  size_t from = vm.records("eventlog").size();
  {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler kept_open;
#endif
    PrintLog(11, LOG_KIND_ERROR, L" [ERROR] a line\n");
  }
  EXPECT_EQ(vm.records("eventlog").size(), from);
  EXPECT_NE(vm.get_file("C:\\vmlink.log").value_or("").find("Line:11----> [ERROR] a line\r\n"), std::string::npos);
  EXPECT_EQ(vm.get_file(hive).value_or("deleted"), "the registry's hive");
  unsetenv("VMLINK_LOG_FILE");
  unsetenv("VMLINK_LOG_LEVEL");
}

}  // namespace
