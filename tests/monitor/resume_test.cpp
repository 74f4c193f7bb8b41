// The resume sequence's script and writes, in-process against the machine.
#include <windows.h>

#include <chrono>
#include <thread>

#include "monitor/base/monitor_state.h"
#include "monitor/requests/command_result.h"
#include "monitor/requests/driver_resume.h"
#include "monitor/requests/resume_script.h"
#include "monitor_fixture.h"

using namespace monitor_test;

namespace {

const char kScript[] = "C:\\QX_TOOLS\\qx_restartvda.bat";

// Builds machine overrides with the script file present and `folder` as the security of
// C:\QX_TOOLS. A null `file` leaves the script's own entry out of file_security. A null `folder`
// is stored as null, which the case table names as made in the root.
sim::json secured(const sim::json &folder, const sim::json &file = nullptr) {
  sim::json fs = {{"C:\\QX_TOOLS", folder}};
  if (!file.is_null()) fs["C:\\QX_TOOLS\\qx_restartvda.bat"] = file;
  return {{"file_security", fs}, {"files", {{kScript, "@echo restart vda\r\n"}}}};
}

// Only process records whose script field names the resume script count; all other starts are
// skipped.
std::vector<sim::json> script_starts(const sim::host::TempMachine &vm) {
  std::vector<sim::json> out;
  for (auto &p : vm.records("processes"))
    if (p.value("script", "") == "qx_restartvda.bat") out.push_back(p);
  return out;
}

// What was held for a script is let go once it has ended, on a thread of the
// monitor's: waits until this process has no more handles than `handles`, so
// that no such thread outlives the test's machine.
void wait_released(size_t handles) {
  // 6000 steps of 10 ms give up after about 60 s. The EXPECT then reports the count still above
  // `handles`.
  for (int i = 0; i < 6000 && sim::handle_count() > handles; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim::handle_count(), handles);
}

// This is admin-owned folder security whose last entry carries flags, the inherit-only entry the
// case table names. A script under it is expected to run.
const sim::json kAdminOnly = {
    {"owner", "Administrators"},
    {"dacl",
     {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}},
      {{"sid", "Administrators"}, {"mask", 0x1F01FF}},
      {{"sid", "Users"}, {"mask", 0x1200A9}},
      {{"sid", "CREATOR OWNER"}, {"mask", 0x10000000}, {"flags", 0xB}}}}};

// Twenty rounds of two callers race with the request flag set. Each round must add exactly one
// start and leave the flag at 0, so only one caller may take the request.
TEST(ResumeScript, RunsOnceWhenTwoSequencesRace) {
  sim::host::TempMachine vm(machine(secured(kAdminOnly)));
  vm.enter();
  const size_t handles = sim::handle_count();
  for (int round = 0; round < 20; ++round) {
    WriteShared(&g_restartvda, 1);
    std::thread a([] { RunResumeScript("timing_monitor", "File is not exist."); });
    std::thread b([] { RunResumeScript("do_driver_resume", "file is not exist."); });
    a.join();
    b.join();
    // Waiting for the handles before counting keeps one round's holding thread from running on
    // into the next round.
    wait_released(handles);
    ASSERT_EQ(script_starts(vm).size(), size_t(round + 1));
    EXPECT_EQ(ReadShared(&g_restartvda), 0);
  }
  auto start = script_starts(vm).back();
  EXPECT_EQ(start["image"], "C:\\Windows\\System32\\cmd.exe");
  // The script runs through cmd.exe /c with its quoted path inside an outer pair of quotes, and
  // with the window hidden.
  EXPECT_EQ(start["command_line"], "\"C:\\Windows\\System32\\cmd.exe\" /c \"\"C:\\QX_TOOLS\\qx_restartvda.bat\"\"");
  EXPECT_EQ(start["show"], SW_HIDE);
  // The text log frames the start with these two lines, in this order.
  auto lines = text_log(vm);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "start vda_tools");
  EXPECT_EQ(lines[1], "end vda_tools");
}

TEST(ResumeScript, OnlyAProtectedScriptRuns) {
  struct Case {
    const char *name;
    sim::json folder, file;
    bool runs;
  } cases[] = {
      {"installed defaults", sim::json::object(), nullptr, true},
      {"owned by SYSTEM", {{"owner", "SYSTEM"}}, nullptr, true},
      {"admin ACL with an inherit-only entry", kAdminOnly, nullptr, true},
      {"folder owned by a user", {{"owner", "Users"}}, nullptr, false},
      {"file owned by a user", sim::json::object(), {{"owner", "S-1-5-21-1-2-3-1001"}}, false},
      {"folder that users may add to", {{"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}},
                                                  {{"sid", "Authenticated Users"}, {"mask", 0x1301BF}}}}},
       nullptr, false},
      {"file that everyone may write", sim::json::object(), {{"dacl", {{{"sid", "Everyone"}, {"mask", 0x2}}}}},
       false},
      {"NULL DACL", {{"dacl", "null"}}, nullptr, false},
      // Authenticated users may change what it holds.
      {"made in the root, as Windows gives it", nullptr, nullptr, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine, so one case's security cannot carry into the next.
    sim::host::TempMachine vm(machine(secured(c.folder, c.file)));
    vm.enter();
    WriteShared(&g_restartvda, 1);
    const size_t handles = sim::handle_count();
    RunResumeScript("timing_monitor", "File is not exist.");
    wait_released(handles);
    EXPECT_EQ(script_starts(vm).size(), c.runs ? 1u : 0u);
    // The request flag is cleared whether or not the script ran, so a refused script is not tried
    // again on the next call.
    EXPECT_EQ(ReadShared(&g_restartvda), 0);
    // A refusal leaves exactly this one log line and no start.
    if (!c.runs)
      EXPECT_EQ(text_log(vm), std::vector<std::string>{"vda_tools not started: C:\\QX_TOOLS or its script is not protected."});
  }
}

// cmd.exe reads the script by its path while it runs: it stays held until
// the script has ended. The script runs for a hundred minutes of the
// machine's time, ten seconds, so that a loaded machine that starves the
// test for seconds still finds it running.
TEST(ResumeScript, HeldUntilTheScriptHasEnded) {
  sim::json d = secured(kAdminOnly);
  d["time_scale"] = 600;
  d["programs"] = {{"qx_restartvda.bat", {{"run_ms", 6000000}}}};
  d["files"]["C:\\QX_TOOLS\\other.bat"] = "@echo other\r\n";
  sim::host::TempMachine vm(machine(d));
  vm.enter();
  WriteShared(&g_restartvda, 1);
  const size_t handles = sim::handle_count();
  RunResumeScript("timing_monitor", "File is not exist.");
  // RunResumeScript returns with the script started but still running, so the two moves just after
  // must fail.
  ASSERT_EQ(script_starts(vm).size(), 1u);
  EXPECT_FALSE(MoveFileExA("C:\\QX_TOOLS\\other.bat", kScript, MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(MoveFileExA("C:\\QX_TOOLS", "C:\\QX_TOOLS.old", 0));
  bool released = false;
  // The move succeeds only once the hold is released after the script ends. 6000 tries of 10 ms
  // bound the wait near 60 s.
  for (int i = 0; i < 6000 && !released; ++i) {
    released = MoveFileExA("C:\\QX_TOOLS\\other.bat", kScript, MOVEFILE_REPLACE_EXISTING) != 0;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
  wait_released(handles);
}

// Whoever may rename what the volume root holds could put another folder in
// the script's place.
TEST(ResumeScript, TheWayDownToTheScriptCounts) {
  sim::json d = secured(sim::json::object());
  d["file_security"]["C:\\"] = {
      {"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}}, {{"sid", "Users"}, {"mask", 0x1200A9 | 0x40}}}}};
  sim::host::TempMachine vm(machine(d));
  vm.enter();
  WriteShared(&g_restartvda, 1);
  RunResumeScript("timing_monitor", "File is not exist.");
  EXPECT_TRUE(script_starts(vm).empty());
  // The refusal is not in the text log either: the log's own way down
  // starts from the same root, which users may re-point.
  EXPECT_TRUE(text_log(vm).empty());
}

// With the flag at 0 nothing is logged, not even the missing-file message. With the flag at 1, the
// caller's own message becomes the log line, which is why each caller passes its own text.
TEST(ResumeScript, MissingScriptAndNoRequest) {
  sim::host::TempMachine vm(machine());
  vm.enter();
  WriteShared(&g_restartvda, 0);
  RunResumeScript("timing_monitor", "File is not exist.");
  EXPECT_TRUE(text_log(vm).empty());
  WriteShared(&g_restartvda, 1);
  RunResumeScript("do_driver_resume", "file is not exist.");
  EXPECT_EQ(text_log(vm), std::vector<std::string>{"file is not exist."});
  EXPECT_TRUE(script_starts(vm).empty());
}

// Both variants write driver-resume-flag and command_result first, in an order that depends on the
// variant, then monitor-service-flag. The end values are the same either way.
TEST(ResumeSequence, WritesInOrderOnTheCallersConnection) {
  sim::host::TempMachine vm(machine({{"processes", {{{"pid", 1200}, {"name", "snapagent.exe"}}}}}));
  vm.enter();
  sim::xen::XenStore store(vm.dir());
  xenbus_handle h = open_xenbus_device();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // This stored result, "10", is what the sequence is expected to write to command_result.
  SetLastCommandResult("10");
  // A bracketed vif value ends the adapter wait, as the timeout test shows, so the sequence goes
  // on to its writes.
  store.write("control/zyr/vif", "[adapter]");
  struct Case {
    const char *name;
    ResumeVariant variant;
    std::vector<std::string> first_writes;
    const char *function;
  } cases[] = {
      {"reporting poll", kResumeFromReporting, {"control/zyr/driver-resume-flag", "control/zyr/command_result"},
       "timing_monitor"},
      {"watch", kResumeFromWatch, {"control/zyr/command_result", "control/zyr/driver-resume-flag"},
       "do_driver_resume"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // vss_flag is removed before each case, so the "0" read afterwards comes from that case's own
    // write.
    store.remove("control/zyr/vss_flag");
    // Only changes with a seq past this mark and a conn of 0 or more are counted as the sequence's
    // writes. The test's earlier writes fall before the mark.
    uint64_t from = store.changes().empty() ? 0 : store.changes().back().seq;
    RunResumeSequence(h, c.variant);
    std::vector<std::string> written;
    for (auto &ch : store.changes())
      if (ch.seq > from && ch.conn >= 0) written.push_back(ch.path);
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 2), c.first_writes);
    EXPECT_EQ(written[2], "control/zyr/monitor-service-flag");
    EXPECT_EQ(store.read("control/zyr/driver-resume-flag"), "2");
    EXPECT_EQ(store.read("control/zyr/command_result"), "10");
    EXPECT_EQ(store.read("control/zyr/vm_state"), "running");
    EXPECT_EQ(store.read("control/zyr/vss_flag"), "0");
    EXPECT_TRUE(logged(vm, std::string(c.function) + ": Resume from hibernate or snapshot."));
  }
  CloseHandle(h);
}

TEST(ResumeSequence, AdapterWaitTimesOutWithoutWrites) {
  // The raised time scale lets the adapter wait reach its timeout quickly in real time.
  sim::host::TempMachine vm(machine({{"time_scale", 200}}));
  vm.enter();
  sim::xen::XenStore store(vm.dir());
  xenbus_handle h = open_xenbus_device();
  WriteShared(&g_disable_exinfo, 0);
  // With no vif key the wait ends with 0. The sequence then makes no writes, leaving
  // driver-resume-flag at "1".
  EXPECT_EQ(WaitForAdapterReport(h), 0);
  store.write("control/zyr/driver-resume-flag", "1");
  RunResumeSequence(h, kResumeFromWatch);
  EXPECT_EQ(store.read("control/zyr/driver-resume-flag"), "1");
  struct Case {
    const char *vif;
    int done;
  } cases[] = {{"0", 1}, {"error", 1}, {"[00:16:3e:00:00:01]", 1}, {"pending", 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.vif);
    store.write("control/zyr/vif", c.vif);
    EXPECT_EQ(WaitForAdapterReport(h), c.done);
  }
  // With g_disable_exinfo at 1 the wait returns 1 even though vif is still "pending". It is set
  // back to 0 afterwards.
  WriteShared(&g_disable_exinfo, 1);
  EXPECT_EQ(WaitForAdapterReport(h), 1);
  WriteShared(&g_disable_exinfo, 0);
  CloseHandle(h);
}

// The writer flips between a 1-character and an 11-character value. A torn copy, such as "1"
// written over the first byte of "-2147483648" to give "12147483648", would fail the assertion.
TEST(CommandResult, ReplacedAsAWhole) {
  SetLastCommandResult("-2147483648");
  char out[kCommandResultSize];
  GetLastCommandResult(out, sizeof(out));
  EXPECT_STREQ(out, "-2147483648");
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) SetLastCommandResult(i % 2 ? "1" : "-2147483648");
  });
  for (int i = 0; i < 2000; ++i) {
    GetLastCommandResult(out, sizeof(out));
    ASSERT_TRUE(strcmp(out, "1") == 0 || strcmp(out, "-2147483648") == 0) << out;
  }
  writer.join();
}

}  // namespace
