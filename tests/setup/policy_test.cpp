// The shutdown-script registration in the local Group Policy files, the
// policy refresh, the immediate run after a conversion, and WOW64
// redirection around both.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "setup/setup_state.h"
#include "setup/shutdown_script.h"
#include "setup_fixture.h"
#include "tests/support/staging_root.h"

using namespace setup_test;
using sim::json;

namespace {

// The bracketed pair that registration must leave in gPCMachineExtensionNames; the GptIni cases
// expect it appended after any list already there, and not added a second time.
const char kExtensions[] = "[{42B5FAAE-6536-11D2-AE5A-0000F87571E3}{40B6664F-4972-11D1-A7CA-0000F87571E3}]";
// The exact command line the refresh must start: cmd.exe runs gpupdate /force with its input taken
// from NUL.
const char kGpupdate[] =
    "\"C:\\Windows\\System32\\cmd.exe\" /C \"\"C:\\Windows\\System32\\gpupdate.exe\" /force <NUL\"";

// Each case compares the whole scripts.ini after registration, so both the number chosen for the
// entry and every line around it are pinned. For example, with other.cmd at 0 the new entry takes
// number 1, while an emptied 0CmdLine is filled in place.
TEST(SetupPolicy, ScriptsIni) {
  struct Case {
    const char *name;
    const char *before;  // nullptr: no file
    const char *after;
  } cases[] = {
      {"no file", nullptr, "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n"},
      {"another script keeps number 0", "[Startup]\r\n0CmdLine=start.cmd\r\n[Shutdown]\r\n0CmdLine=other.cmd\r\n0Parameters=/x\r\n",
       "[Startup]\r\n0CmdLine=start.cmd\r\n[Shutdown]\r\n0CmdLine=other.cmd\r\n0Parameters=/x\r\n"
       "1CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n1Parameters=\r\n"},
      {"registered already", "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n",
       "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n"},
      {"an emptied entry is reused", "[Shutdown]\r\n0CmdLine=\r\n0Parameters=\r\n1CmdLine=b.cmd\r\n",
       "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n1CmdLine=b.cmd\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case keeps one case's files out of the next.
    sim::host::TempMachine vm(machine());
    if (c.before) vm.put_file(kScriptsIni, c.before);
    // InProcess enters the machine and sets the program path and bitness, so the product code runs
    // here as the 32-bit Setup started from C:\media.
    InProcess in(vm);
    // bIsWow64 is set by the test, not detected: TRUE sends the call down the 64-bit path, where
    // the files named by kScriptsIni and kGptIni are the ones written.
    bIsWow64 = TRUE;
    ASSERT_TRUE(AddGpoScriptWow64());
    // value_or("") turns a missing file into an empty string, so a case that expects content fails
    // with a readable difference.
    EXPECT_EQ(vm.get_file(kScriptsIni).value_or(""), c.after);
  }
}

TEST(SetupPolicy, GptIni) {
  // 1000 characters leave no room to append the pair, so that case keeps the list as it was. Twice
  // that is more than can be read, so that list is left alone too.
  const std::string many = std::string(1000, 'x');
  struct Case {
    const char *name;
    std::string before;  // empty: no file
    std::string version, extensions;
  } cases[] = {
      {"no file", "", "1", kExtensions},
      {"no General section", "[Other]\r\nx=1\r\n", "1", kExtensions},
      {"version raised", "[General]\r\nVersion=65537\r\n", "65538", kExtensions},
      {"a version that is not a number", "[General]\r\nVersion=abc\r\n", "1", kExtensions},
      {"other extensions are kept",
       "[General]\r\nVersion=3\r\ngPCMachineExtensionNames=[{35378EAC-683F-11D2-A89A-00C04FBBCFA2}{D02B1F72-3407-48AE-BA88-E8213C6761F1}]\r\n",
       "4", std::string("[{35378EAC-683F-11D2-A89A-00C04FBBCFA2}{D02B1F72-3407-48AE-BA88-E8213C6761F1}]") + kExtensions},
      {"the pair is there already", std::string("[General]\r\nVersion=7\r\ngPCMachineExtensionNames=") + kExtensions,
       "8", kExtensions},
      {"no room to append", "[General]\r\ngPCMachineExtensionNames=" + many + "\r\n", "1", many},
      {"a list too long to read is left alone", "[General]\r\ngPCMachineExtensionNames=" + many + many + "\r\n", "1",
       many + many},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine());
    // An empty before means the case starts with no gpt.ini at all.
    if (!c.before.empty()) vm.put_file(kGptIni, c.before);
    InProcess in(vm);
    bIsWow64 = TRUE;
    ASSERT_TRUE(AddGpoScriptWow64());
    std::string gpt = vm.get_file(kGptIni).value_or("");
    EXPECT_NE(gpt.find("[General]\r\n"), std::string::npos);
    // The leading CRLF keeps the match off gPCFunctionalityVersion, which also ends in "Version="
    // and a number. Worked: 65537 becomes 65538, and "abc" counts as no version and becomes 1.
    EXPECT_NE(gpt.find("\r\nVersion=" + c.version + "\r\n"), std::string::npos) << gpt;
    // Every result carries gPCFunctionalityVersion=2, whether or not the file had it before.
    EXPECT_NE(gpt.find("gPCFunctionalityVersion=2\r\n"), std::string::npos);
    // When the list is kept unchanged (the too-long cases), the version still starts at 1, since
    // none of those files had one.
    EXPECT_NE(gpt.find("gPCMachineExtensionNames=" + c.extensions + "\r\n"), std::string::npos);
  }
  // Registering twice adds no second entry but raises the version twice.
  sim::host::TempMachine vm(machine());
  InProcess in(vm);
  bIsWow64 = TRUE;
  ASSERT_TRUE(AddGpoScriptWow64());
  // The second call runs on the same machine, so it finds the first call's files.
  ASSERT_TRUE(AddGpoScriptWow64());
  // Starting from no gpt.ini, the version goes to 1 on the first call and to 2 on the second.
  EXPECT_NE(vm.get_file(kGptIni).value_or("").find("Version=2\r\n"), std::string::npos);
  // No "1CmdLine" means the second call found its own entry at number 0 and added none.
  EXPECT_EQ(vm.get_file(kScriptsIni).value_or("").find("1CmdLine"), std::string::npos);
}

// A policy file that cannot be written is a failed registration.
TEST(SetupPolicy, FailedWritesAreFailures) {
  // The injected ini.write failure is moved through five positions, so a failure at any of the
  // first writes must be reported.
  for (int after : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(after);
    sim::host::TempMachine vm(machine());
    vm.fault("ini.write", {after, 1, ERROR_ACCESS_DENIED});
    InProcess in(vm);
    bIsWow64 = TRUE;
    EXPECT_FALSE(AddGpoScriptWow64());
    // started lists the command line of every recorded process, so an empty list means gpupdate
    // was never launched.
    EXPECT_TRUE(started(vm).empty()) << "no refresh of a policy that was not written";
    // logged strips the time stamp up to " : [Setup] " and then needs an exact match of the whole
    // line.
    EXPECT_TRUE(logged(vm, "[upgrade] Add GPO Script(64bit) Failed"));
  }
}

TEST(SetupPolicy, RefreshAndWindows8) {
  struct Case {
    const char *name;
    json os;
    json gpupdate;  // its entry of "programs"
    bool refreshed;
    const char *log_line;
  } cases[] = {
      {"Windows Server 2019", json::object(), json::object(), true, nullptr},
      {"gpupdate never ends", json::object(), {{"hang", true}}, true, "[upgrade] gpupdate did not end within 600 s"},
      {"Windows Server 2012: no gpupdate", {{"name", "Windows Server 2012 Standard"}, {"major", 6}, {"minor", 2}},
       json::object(), false, "[upgrade] sys is win8"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The os entry is merged over the default Windows Server 2019, and the gpupdate entry tells
    // the simulated program how to behave. A hang still counts as a refresh: the process was
    // started, and the 600 s wait ends with a log line. On version 6.2 nothing is started and "sys
    // is win8" is logged.
    sim::host::TempMachine vm(machine({{{"os", c.os}, {"programs", {{"gpupdate.exe", c.gpupdate}}}}}));
    InProcess in(vm);
    bIsWow64 = TRUE;
    ASSERT_TRUE(AddGpoScriptWow64());
    auto starts = vm.records("processes");
    // ASSERT rather than EXPECT, so starts[0] is never read when nothing was recorded.
    ASSERT_EQ(starts.size(), c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      EXPECT_EQ(starts[0].value("command_line", ""), kGpupdate);
      EXPECT_EQ(starts[0].value("script", ""), "gpupdate.exe");
      // The -1 default makes a record without a "show" field fail instead of passing by accident.
      EXPECT_EQ(starts[0].value("show", -1), SW_HIDE);
    }
    // policy_refresh records are counted apart from process starts, and they must agree with
    // whether gpupdate ran.
    EXPECT_EQ(vm.records("policy_refresh").size(), c.refreshed ? 1u : 0u);
    if (c.log_line) EXPECT_TRUE(logged(vm, c.log_line));
  }
  sim::host::TempMachine vm(machine());
  // If gpupdate cannot be created, AddGpoScriptWow64 reports failure as a whole.
  vm.fault("process.create", {0, 1, ERROR_FILE_NOT_FOUND});
  InProcess in(vm);
  bIsWow64 = TRUE;
  EXPECT_FALSE(AddGpoScriptWow64());
}

// On 64-bit Windows the work runs with redirection off and the state is
// restored on every path; the policy files are those of the real System32.
TEST(SetupPolicy, Wow64RedirectionRestoredOnEveryPath) {
  struct Case {
    const char *name;
    const char *fault;
    int after;
    bool exec;  // ExecShutdownBat, else AddGpoScriptWow64
    bool ok;
    std::vector<bool> switches;  // "disabled" of each recorded switch
  } cases[] = {
      {"registration", nullptr, 0, false, true, {true, false}},
      {"registration fails in the work", "ini.write", 0, false, false, {true, false}},
      {"the script runs", nullptr, 0, true, true, {true, false}},
      {"the script cannot start", "process.create", 0, true, false, {true, false}},
      {"redirection cannot be switched off", "wow64.disable", 0, false, false, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine());
    // The ExecShutdownBat cases need a staged script to start.
    vm.put_file(std::string(kStaged) + "\\shutdown.bat", "@echo done\r\n");
    if (c.fault) vm.fault(c.fault, {c.after, 1, ERROR_ACCESS_DENIED});
    InProcess in(vm);
    bIsWow64 = TRUE;
    EXPECT_EQ(c.exec ? ExecShutdownBat() : AddGpoScriptWow64(), c.ok);
    std::vector<bool> switches;
    // Each redirection record's "disabled" flag, in order: {true, false} is one switch-off
    // followed by its restore. When switching off fails, nothing is recorded, so there is nothing
    // to restore.
    for (auto &r : vm.records("wow64_redirection")) switches.push_back(r.value("disabled", false));
    EXPECT_EQ(switches, c.switches);
    // PROCESSOR_ARCHITECTURE must read "amd64" afterwards on every path, failures included.
    EXPECT_EQ(std::string(getenv("PROCESSOR_ARCHITECTURE") ? getenv("PROCESSOR_ARCHITECTURE") : ""), "amd64");
    // Redirection is on again: System32 is the 32-bit folder for this thread.
    EXPECT_NE(GetFileAttributesA("C:\\Windows\\System32\\msiexec.exe"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA("C:\\Windows\\System32\\ntoskrnl.exe"), INVALID_FILE_ATTRIBUTES);
    if (c.ok && !c.exec) {
      EXPECT_TRUE(vm.get_file(kScriptsIni).has_value());
      // No SysWOW64 copy may appear, which shows the registration wrote to the real System32.
      EXPECT_FALSE(vm.get_file("C:\\Windows\\SysWOW64\\GroupPolicy\\Machine\\Scripts\\scripts.ini").has_value());
    }
    // The script is started by its quoted full path with no arguments.
    if (c.ok && c.exec) EXPECT_EQ(started(vm), std::vector<std::string>{"\"C:\\zyrtools_temp\\pvdriver\\shutdown.bat\""});
  }
  // 32-bit Windows: no redirection to switch.
  sim::host::TempMachine vm(machine({{{"os", {{"arch", "x86"}}}}}));
  InProcess in(vm);
  bIsWow64 = FALSE;
  // With bIsWow64 FALSE on an x86 machine, the call succeeds without any redirection switch being
  // recorded.
  EXPECT_TRUE(AddGpoScriptWow64());
  EXPECT_TRUE(vm.records("wow64_redirection").empty());
  EXPECT_EQ(std::string(getenv("PROCESSOR_ARCHITECTURE")), "x86");
}

// Once the staged script is gone its entries leave [Shutdown]; the entries
// after them move down so that Windows, which reads from 0 up to the first
// empty number, still runs every other script in its order. A script at that
// path in a root Setup did not make (a user's, in a folder made after an
// administrator deleted Setup's) counts as gone too: it is not Setup's.
TEST(SetupPolicy, GoneScriptIsUnregistered) {
  const std::string ours = "C:\\zyrtools_temp\\pvdriver\\shutdown.bat";
  const std::string entry0 = "0CmdLine=" + ours + "\r\n0Parameters=\r\n";
  const std::string a0 = "0CmdLine=a.cmd\r\n0Parameters=/a\r\n";
  const std::string a1 = "1CmdLine=a.cmd\r\n1Parameters=/a\r\n";
  const std::string b1 = "1CmdLine=b.cmd\r\n1Parameters=/b\r\n";
  const std::string b2 = "2CmdLine=b.cmd\r\n2Parameters=/b\r\n";
  // 1100 characters are too long to move whole, so the removal returns false and leaves
  // scripts.ini unchanged.
  const std::string tooLong = std::string(1100, 'x');
  enum Script { kGone, kInSetupsRoot, kInAnotherRoot };
  struct Case {
    const char *name;
    std::string before;  // empty: no scripts.ini
    int script;          // Script: where the script is, if anywhere
    std::string after;   // empty: as before
    bool ok;
  } cases[] = {
      {"ours alone, script gone", "[Shutdown]\r\n" + entry0, kGone, "[Shutdown]\r\n", true},
      {"ours alone, script present", "[Shutdown]\r\n" + entry0, kInSetupsRoot, "", true},
      {"ours first", "[Shutdown]\r\n" + entry0 + a1 + b2, kGone, "[Shutdown]\r\n" + a0 + b1, true},
      {"ours last", "[Shutdown]\r\n" + a0 + "1CmdLine=" + ours + "\r\n1Parameters=\r\n", kGone,
       "[Shutdown]\r\n" + a0, true},
      {"ours among others before and after, other sections kept",
       "[Startup]\r\n0CmdLine=" + ours + "\r\n[Shutdown]\r\n" + a0 + "1CmdLine=" + ours + "\r\n1Parameters=\r\n" + b2 +
           "[Logoff]\r\n0CmdLine=c.cmd\r\n",
       kGone, "[Startup]\r\n0CmdLine=" + ours + "\r\n[Shutdown]\r\n" + a0 + b1 + "[Logoff]\r\n0CmdLine=c.cmd\r\n", true},
      {"ours twice; a missing Parameters stays missing",
       "[Shutdown]\r\n" + entry0 + a1 + "2CmdLine=" + ours + "\r\n2Parameters=\r\n3CmdLine=b.cmd\r\n", kGone,
       "[Shutdown]\r\n" + a0 + "1CmdLine=b.cmd\r\n", true},
      {"ours twice, script present", "[Shutdown]\r\n" + entry0 + a1 + "2CmdLine=" + ours + "\r\n2Parameters=\r\n", kInSetupsRoot,
       "", true},
      {"an entry after a gap never ran and stays after it",
       "[Shutdown]\r\n" + entry0 + a1 + "3CmdLine=c.cmd\r\n3Parameters=\r\n", kGone,
       "[Shutdown]\r\n" + a0 + "3CmdLine=c.cmd\r\n3Parameters=\r\n", true},
      {"beyond the first empty number nothing runs and nothing moves",
       "[Shutdown]\r\n" + a0 + "2CmdLine=" + ours + "\r\n2Parameters=\r\n", kGone, "", true},
      {"another spelling is not ours", "[Shutdown]\r\n0CmdLine=c:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n", kGone, "",
       true},
      {"no scripts.ini", "", kGone, "", true},
      {"an entry too long to move whole: left alone",
       "[Shutdown]\r\n" + entry0 + "1CmdLine=a.cmd\r\n1Parameters=" + tooLong + "\r\n", kGone, "", false},
      {"ours first, a script in a root Setup did not make", "[Shutdown]\r\n" + entry0 + a1, kInAnotherRoot,
       "[Shutdown]\r\n" + a0, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine());
    if (!c.before.empty()) vm.put_file(kScriptsIni, c.before);
    // Version=5 lets the check tell a raise to 6, which only a changed scripts.ini may cause.
    vm.put_file(kGptIni, "[General]\r\nVersion=5\r\n");
    // The 32-bit system folder's copy is not the machine's policy.
    const char wow[] = "C:\\Windows\\SysWOW64\\GroupPolicy\\Machine\\Scripts\\scripts.ini";
    // The SysWOW64 copy also holds our entry. It must come out unchanged, showing the removal
    // touches only System32.
    vm.put_file(wow, "[Shutdown]\r\n" + entry0);
    InProcess in(vm);
    // MakeSetupsStagingRoot makes the root as Setup would. kInAnotherRoot puts the script in place
    // without it, so that script counts as not Setup's.
    if (c.script == kInSetupsRoot) ASSERT_TRUE(test_support::MakeSetupsStagingRoot());
    if (c.script != kGone) vm.put_file(std::string(kStaged) + "\\shutdown.bat", "@echo done\r\n");
    bIsWow64 = TRUE;
    // The variable is removed beforehand, so the check after the call shows the removal leaves it
    // unset.
    unsetenv("PROCESSOR_ARCHITECTURE");
    EXPECT_EQ(RemoveGoneGpoScript(), c.ok);
    // An empty after means the file must equal before; when before is empty too, no scripts.ini
    // may appear.
    std::string expected = c.after.empty() ? c.before : c.after;
    if (expected.empty()) EXPECT_FALSE(vm.get_file(kScriptsIni).has_value());
    else EXPECT_EQ(vm.get_file(kScriptsIni).value_or(""), expected);
    // Only a case that has new content expects a raised version and one policy refresh.
    bool changed = !c.after.empty();
    EXPECT_EQ(vm.get_file(kGptIni).value_or(""), changed ? "[General]\r\nVersion=6\r\n" : "[General]\r\nVersion=5\r\n");
    EXPECT_EQ(vm.get_file(wow).value_or(""), "[Shutdown]\r\n" + entry0);
    EXPECT_EQ(vm.records("policy_refresh").size(), changed ? 1u : 0u);
    // A removal refreshes policy without starting gpupdate.
    EXPECT_TRUE(started(vm).empty()) << "no gpupdate for a removal";
    std::vector<bool> switches;
    for (auto &r : vm.records("wow64_redirection")) switches.push_back(r.value("disabled", false));
    // Redirection is switched off and back even when nothing is removed.
    EXPECT_EQ(switches, (std::vector<bool>{true, false}));
    EXPECT_EQ(getenv("PROCESSOR_ARCHITECTURE"), nullptr) << "the packages started later keep the environment";
    // The logged reason tells a missing script apart from one in a root Setup did not make.
    const std::string why = c.script == kGone ? "the script is gone" : "the script is not in the protected root Setup made";
    if (changed) EXPECT_TRUE(logged(vm, "[upgrade] Removed the shutdown script entry of " + ours + ": " + why));
  }
}

// A write that fails half-way leaves every other script listed.
TEST(SetupPolicy, FailedRemovalLosesNoScript) {
  // Ours at 0, with a.cmd and b.cmd after it, so the removal must renumber both.
  const std::string before =
      "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n1CmdLine=a.cmd\r\n"
      "1Parameters=/a\r\n2CmdLine=b.cmd\r\n2Parameters=/b\r\n";
  // The ini.write failure is tried at seven positions across the renumbering writes.
  for (int after = 0; after < 7; ++after) {
    SCOPED_TRACE(after);
    sim::host::TempMachine vm(machine());
    vm.put_file(kScriptsIni, before);
    vm.fault("ini.write", {after, 1, ERROR_ACCESS_DENIED});
    InProcess in(vm);
    bIsWow64 = TRUE;
    EXPECT_FALSE(RemoveGoneGpoScript());
    std::string scripts = vm.get_file(kScriptsIni).value_or("");
    // Numbers may differ after a partial write, so only the CmdLine text is looked for.
    for (const char *other : {"CmdLine=a.cmd\r\n", "CmdLine=b.cmd\r\n"})
      EXPECT_NE(scripts.find(other), std::string::npos) << other << " lost:\n" << scripts;
    // A failed removal must not refresh policy.
    EXPECT_TRUE(vm.records("policy_refresh").empty());
  }
}

TEST(SetupPolicy, MakeDirectoryTree) {
  sim::host::TempMachine vm(machine());
  InProcess in(vm);
  // 0 on success. The intermediate folders a and b are made by the same call.
  EXPECT_EQ(MakeDirectoryTree("C:\\a\\b\\c"), 0);
  EXPECT_NE(GetFileAttributesA("C:\\a\\b\\c"), INVALID_FILE_ATTRIBUTES);
  // A folder that already exists, written with a trailing backslash, still returns 0.
  EXPECT_EQ(MakeDirectoryTree("C:\\a\\b\\c\\"), 0) << "exists";
  // A parent of more than 127 characters.
  std::string deep = "C:\\" + std::string(130, 'p') + "\\child";
  EXPECT_EQ(MakeDirectoryTree(deep.c_str()), 0);
  EXPECT_NE(GetFileAttributesA(deep.c_str()), INVALID_FILE_ATTRIBUTES);
  // The simulated machine has only volume C, so a tree on Q: cannot be made and -1 is returned.
  EXPECT_EQ(MakeDirectoryTree("Q:\\x\\y"), -1);
}

}  // namespace
