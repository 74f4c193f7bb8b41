// The monitor's loggers and crash filter, in-process on a simulated machine.
#include <windows.h>

#include "monitor/service/crash_dump.h"
#include "xenstore/xenbus.h"
#include "monitor/base/logging.h"
#include "monitor_fixture.h"

using namespace monitor_test;

namespace {

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    vm.enter();
    g_errorLogCount = 0;
  }
  sim::host::TempMachine vm{machine()};
};

TEST_F(Logging, EntryFormatAndCut) {
  WriteDebugLog("do_monitoring", 42, "value %d", 7);
  std::string long_message(600, 'm');
  WriteDebugLog("f", 1, "%s", long_message.c_str());
  auto recs = vm.records("eventlog");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["source"], "GuestWatch");
  EXPECT_EQ(recs[0]["type"], EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(recs[0]["id"], 1001);
  EXPECT_EQ(recs[0]["strings"][0],
            "debug|GuestWatch[" + std::to_string(GetCurrentProcessId()) + "]|do_monitoring[42]|: value 7");
  EXPECT_EQ(log_messages(vm)[1], "f: " + std::string(511, 'm'));
}

TEST_F(Logging, ErrorLogThinningAndLiteralText) {
  for (int i = 1; i <= 401; ++i) WriteErrorLog("failure %d %%s", i);
  auto messages = log_messages(vm);
  ASSERT_EQ(messages.size(), 301u);
  EXPECT_EQ(messages[0], "WriteErrorLog: failure 1 %s");
  EXPECT_EQ(messages[299], "WriteErrorLog: failure 300 %s");
  EXPECT_EQ(messages[300], "WriteErrorLog: failure 400 %s");
  EXPECT_EQ(g_errorLogCount, 401u);
  // The XenStore client's hook is the same thinned log.
  xb_log_error("%s", "read failed");
  EXPECT_EQ(log_messages(vm).size(), 301u);
}

TEST_F(Logging, EventLogFailuresGoToTheTextLog) {
  struct Case {
    const char *name;
    const char *point;
    const char *line;
  } cases[] = {
      {"register", "eventlog.register", "Cannot register the event source."},
      {"report", "eventlog.report", "Cannot report the event."},
      {"deregister", "eventlog.deregister", "DeregisterEventSource failed"},
  };
  vm.put_file(kLogFile, "");
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::clear_faults(vm.dir());
    vm.fault(c.point, {0, 1});
    WriteDebugLog("f", 1, "text");
    EXPECT_EQ(text_log(vm).back(), c.line);
  }
}

TEST_F(Logging, TextLogIsSizeCheckedBeforeEveryAppend) {
  struct Case {
    const char *name;
    size_t size;
    size_t lines_after;
  } cases[] = {
      {"10240 bytes stay", 10240, 2},
      {"10241 bytes are deleted first", 10241, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string old(c.size - 2, 'x');
    vm.put_file(kLogFile, old + "\r\n");
    WriteLogFile("start vda_tools");
    auto lines = text_log(vm);
    ASSERT_EQ(lines.size(), c.lines_after);
    EXPECT_EQ(lines.back(), "start vda_tools");
  }
  WriteLogFile(nullptr);
  EXPECT_EQ(text_log(vm).size(), 1u);
}

TEST_F(Logging, ProgramFolderFollowsTheMachine) {
  char folder[MAX_PATH];
  ASSERT_EQ(GetProgramPath(folder), 1);
  EXPECT_STREQ(folder, "C:\\Program Files (x86)");
  EXPECT_EQ(GetProgramPath(nullptr), 0);
  sim::host::TempMachine x86(machine({{"os", {{"arch", "x86"}}}}));
  x86.enter();
  ASSERT_EQ(GetProgramPath(folder), 1);
  EXPECT_STREQ(folder, "C:\\Program Files");
}

TEST_F(Logging, CrashFilterWritesTheDumpBesideTheProgram) {
  setenv("SIM_PROGRAM_PATH", kProgramPath, 1);
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  CONTEXT ctx{};
  EXCEPTION_POINTERS ptrs{&rec, &ctx};
  EXPECT_EQ(ExceptionFilter(&ptrs), EXCEPTION_EXECUTE_HANDLER);
  unsetenv("SIM_PROGRAM_PATH");
  EXPECT_TRUE(vm.get_file(std::string(kProgramPath) + ".dmp"));
  auto dumps = vm.records("minidumps");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0]["type"], 2);
  EXPECT_EQ(dumps[0]["thread_id"], GetCurrentThreadId());
  EXPECT_EQ(dumps[0]["exception_code"], EXCEPTION_ACCESS_VIOLATION);
  EXPECT_TRUE(logged(vm, "CreateMiniDump: Create dump file for guestwatch success!"));
  EXPECT_TRUE(logged(vm, "ExceptionFilter: ExceptionFilter exit!"));

  CreateMiniDump(nullptr, "x.dmp");
  EXPECT_EQ(vm.records("minidumps").size(), 1u);
}

}  // namespace
