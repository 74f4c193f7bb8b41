// The command line: usage, exit codes, the log-size rule at start, the
// single-instance test and the BIOS test of -s.
#include "scenario.h"

using namespace monitor_test;

namespace {

// Uses the Scenario fixture unchanged.
class Options : public Scenario {};

// Each bad command line prints the usage and exits with 1. With no option the usage names
// "Guestwatch", and otherwise it names the native program.
TEST_F(Options, UsageAndExitCodes) {
  boot();
  const std::string usage_tail =
      "\nOptions:\n -d run in foreground\n -p run in winpe\n -s run as service\n -i install service\n"
      " -u uninstall service\n -o remove the old .NET service\n";
  const std::string native = sim::host::native_program("guestwatch");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string program;  // the name in the usage text
  } cases[] = {
      {"no option", {}, "Guestwatch"},
      {"unknown letter", {"-x"}, native},
      {"upper case", {"-D"}, native},
      {"three characters", {"-dd"}, native},
      {"no dash", {"d"}, native},
      {"two arguments", {"-d", "-p"}, native},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto &p = run(c.args);
    EXPECT_EQ(p.wait(60s), 1);
    EXPECT_NE(p.output().find("Usage:\n  " + c.program + " <options>\n" + usage_tail), std::string::npos)
        << p.output();
  }
  // No case may write to the store.
  EXPECT_TRUE(store->changes().empty());
}

// The 10240-byte limit is applied even when the option is rejected. A 10241-byte log is deleted
// before the exit with 1, while 10240 bytes stay.
TEST_F(Options, LogFileSizeAtStart) {
  boot();
  struct Case {
    const char *name;
    size_t size;
    bool kept;
  } cases[] = {{"10240 bytes stay", 10240, true}, {"10241 bytes go", 10241, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vm->put_file(kLogFile, std::string(c.size, 'x'));
    EXPECT_EQ(run({"-x"}).wait(60s), 1);
    auto content = vm->get_file(kLogFile);
    EXPECT_EQ(content.has_value(), c.kept);
  }
}

// Both process-list orders are tried, so the check does not depend on whether the running monitor
// is listed before or after the new one. A second -d and a -p each exit with 0, and the first
// monitor keeps running.
TEST_F(Options, OnlyOneMonitorWhateverTheListOrder) {
  for (const char *order : {"pid_asc", "pid_desc"}) {
    SCOPED_TRACE(order);
    boot({{"process_list_order", order}});
    auto &first = run({"-d"});
    ASSERT_TRUE(wait_running());
    auto &second = run({"-d"});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_EQ(second.output(), "Olny one guestwatch.exe process is permitted!");
    auto &pe = run({"-p"});
    EXPECT_EQ(pe.wait(60s), 0);
    EXPECT_TRUE(first.running());
    programs.clear();
  }
}

// A process whose name cannot be read, listed after the monitor, is not
// taken for a second monitor.
TEST_F(Options, UnreadableNameIsNotAnotherMonitor) {
  // The unreadable process has pid 4, so it falls before or after the monitor depending on the
  // list order. Neither order may stop the monitor.
  for (const char *order : {"pid_asc", "pid_desc"}) {
    SCOPED_TRACE(order);
    boot({{"process_list_order", order},
          {"processes", {{{"pid", 4}, {"name", "starting.exe"}, {"name_unreadable", true}}}}});
    auto &gw = run({"-d"});
    ASSERT_TRUE(wait_running());
    EXPECT_TRUE(gw.running());
    programs.clear();
  }
}

// Run as the service with "xen" as the BIOS manufacturer, the program exits with 0, reports no
// service status and writes nothing to the store.
TEST_F(Options, ServiceOnlyOnAXenPlatform) {
  boot({{"bios", {{"manufacturer", "xen"}}}});
  sim::host::Program::Options opts;
  opts.windows_path = kProgramPath;
  opts.env = {{"SIM_SERVICE", "GuestWatch"}};
  sim::host::Program p(vm->dir(), sim::host::native_program("guestwatch"), {"-s"}, opts);
  EXPECT_EQ(p.wait(60s), 0);
  EXPECT_TRUE(vm->records("service_status").empty());
  EXPECT_TRUE(store->changes().empty());
}

}  // namespace
