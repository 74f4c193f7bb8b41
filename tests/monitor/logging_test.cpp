// The monitor's loggers and crash filter, in-process on a simulated machine.
#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "monitor/service/crash_dump.h"
#include "xenstore/xenbus.h"
#include "monitor/base/logging.h"
#include "monitor_fixture.h"
#include "tests/support/junction.h"

using namespace monitor_test;

namespace {

// Whom the DACL of the file at `path` lets in, in its order, and whether it
// inherits nothing.
struct Readers {
  bool protected_dacl = false;
  std::vector<std::string> allowed;
};
Readers readers_of(const char *path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  Readers out;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void *ace = nullptr;
    GetAce(dacl, i, &ace);
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
    out.allowed.push_back(IsWellKnownSid(sid, WinLocalSystemSid)            ? "SYSTEM"
                          : IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? "Administrators"
                          : IsWellKnownSid(sid, WinBuiltinUsersSid)          ? "Users"
                                                                             : "other");
  }
  LocalFree(sd);
  return out;
}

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

// Where Windows lives on another drive, C:\Program Files (x86) is a folder
// any user may make, and empty and make a junction to a folder of the
// administrators at any time. SYSTEM appends no line there, creates no file
// and deletes none for its size, whatever the log's name leads to.
TEST(TextLog, NothingWhereAUserCouldRepointTheWay) {
  const std::string vault = "C:\\ProgramData\\vault", data = vault + "\\data.bin";
  const std::string theirs = vault + "\\Hollinpack\\pvdriver_monitor.log";
  const std::string big(kLogFileSizeLimit + 100, 'a');
  const sim::json admins_only = {
      {"owner", "Administrators"},
      {"dacl", {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}}, {{"sid", "Administrators"}, {"mask", 0x1F01FF}}}}};
  enum Layout { kUsersFolder, kJunction };
  enum Log { kNone, kFile, kOtherName };
  struct Case {
    const char *name;
    Layout layout;
    Log log;  // what stands at the log's name in the folder it leads to
  } cases[] = {
      {"a user's folder with a log too large", kUsersFolder, kFile},
      {"a junction to a folder without the log", kJunction, kNone},
      {"a junction to a folder with a log too large", kJunction, kFile},
      {"a junction to a folder where the log is another name of a file", kJunction, kOtherName},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine(
        {{"windows_dir", "D:\\Windows"},
         {"files", {{"C:\\Program Files (x86)\\Hollinpack\\bin\\version.ini", nullptr}, {data, big}}},
         {"file_security", {{"C:\\Program Files (x86)", {{"owner", "S-1-5-21-1-2-3-1001"}}}, {vault, admins_only}}}}));
    vm.enter();
    const std::string there = c.layout == kJunction ? theirs : std::string(kLogFile);
    if (c.layout == kJunction) ASSERT_TRUE(test_support::MakeJunction("C:\\Program Files (x86)", vault));
    std::filesystem::create_directories(std::filesystem::path(vm.file(there)).parent_path());
    if (c.log == kFile) vm.put_file(there, big);
    if (c.log == kOtherName) std::filesystem::create_hard_link(vm.file(data), vm.file(there));

    DeleteLogFileWhenTooLarge();
    WriteLogFile("Cannot register the event source.");
    auto now = vm.get_file(there);
    EXPECT_EQ(now.has_value(), c.log != kNone);
    if (now) EXPECT_TRUE(*now == big) << "now " << now->size() << " bytes: " << now->substr(0, 60);
    EXPECT_TRUE(vm.get_file(data) == big);
  }
}

// The text log on each version's stock security. Server 2003 lets Power
// Users change Program Files (x86) and the tools' folder in it, who may make
// themselves administrators there anyway: the size rule and the lines go on
// as they do on later versions.
TEST(TextLog, OnEachWindowsVersion) {
  struct Case {
    const char *name;
    sim::json os;
  } cases[] = {
      {"Windows Server 2003 x64",
       {{"name", "Windows Server 2003 R2 Enterprise x64 Edition"}, {"major", 5}, {"minor", 2}, {"build", 3790}}},
      {"Windows Server 2019", sim::json::object()},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine({{"os", c.os}}));
    vm.enter();
    vm.put_file(kLogFile, std::string(kLogFileSizeLimit, 'a'));
    DeleteLogFileWhenTooLarge();
    EXPECT_FALSE(vm.get_file(kLogFile).has_value());
    WriteLogFile("Cannot register the event source.");
    EXPECT_EQ(text_log(vm), std::vector<std::string>{"Cannot register the event source."});
  }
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

// The dump holds the service's whole memory. It is for SYSTEM and the
// Administrators alone, whatever the program's folder passes on to its files
// (Users' read), a dump left from before included: CreateFile keeps the
// security of a file it overwrites.
TEST(CrashDump, OnlySystemAndAdministratorsMayReadIt) {
  const std::string dump = std::string(kProgramPath) + ".dmp";
  for (bool left_before : {false, true}) {
    SCOPED_TRACE(left_before ? "a dump left from before" : "no dump before");
    sim::host::TempMachine vm(machine());
    vm.enter();
    if (left_before) {
      vm.put_file(dump, "an old dump");
      ASSERT_TRUE(readers_of(dump.c_str()).allowed.size() > 2) << "the old dump inherits more than the two";
    }
    EXCEPTION_RECORD rec{};
    CONTEXT ctx{};
    EXCEPTION_POINTERS ptrs{&rec, &ctx};
    CreateMiniDump(&ptrs, dump.c_str());
    EXPECT_TRUE(logged(vm, "CreateMiniDump: Create dump file for guestwatch success!"));
    Readers r = readers_of(dump.c_str());
    EXPECT_TRUE(r.protected_dacl) << "nothing inherited from the program's folder";
    EXPECT_EQ(r.allowed, (std::vector<std::string>{"SYSTEM", "Administrators"}));
  }
}

}  // namespace
