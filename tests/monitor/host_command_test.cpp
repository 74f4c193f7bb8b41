// Host commands in-process: the checks of a command, the command line and
// results of a run, and a script swapped between its check and its run.
#include <windows.h>

#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>

#include "monitor/requests/command_result.h"
#include "monitor/requests/host_command.h"
#include "monitor/requests/sha256.h"
#include "digest_text.h"
#include "monitor/base/monitor_state.h"
#include "in_process.h"
#include "sim/win32/sim_win32.h"
#include "tests/support/stock_security.h"
#include "xenstore/xenbus.h"

using namespace monitor_test;

namespace {

// The script text behind every accepted command here; run.bat and tool.vbs both hold it, so one
// digest fits either file.
const char kScript[] = "@echo checked\r\n";
// runs() keeps only process records with this image, so each entry is one started cmd.exe.
const char kCmd[] = "C:\\Windows\\System32\\cmd.exe";

// No escaping is done: command("bat", "run.bat", "a b", d) gives "<bat><run.bat><a b><d>", and a
// '>' inside a piece would add a piece.
std::string command(const std::string &type, const std::string &file, const std::string &para,
                    const std::string &digest) {
  return "<" + type + "><" + file + "><" + para + "><" + digest + ">";
}

// Each test starts on a machine whose C:\Runbox is protected and holds run.bat and tool.vbs; a
// test may call boot again to start over with other overrides.
class HostCommand : public InProcess {
 protected:
  // The command folder as the host's tooling protects it.
  static sim::json protected_runbox() { return test_support::FoldersProtectedByTheHost({"C:\\Runbox"}); }
  void SetUp() override { boot(protected_runbox()); }
  // The overrides are merge-patched over the two script files, so a test's own "files" entries add
  // to them rather than replace them.
  void boot(const sim::json &overrides) {
    sim::json d = {{"files", {{"C:\\Runbox\\run.bat", kScript}, {"C:\\Runbox\\tool.vbs", kScript}}}};
    d.merge_patch(overrides);
    InProcess::boot(d);
    // Set after every boot; WindowsPEModeUsesItsOwnFolder clears it and sets it back.
    WriteShared(&g_normal_mode, 1);
  }
  // The check result of `value`; what an accepted check holds is let go.
  int check(const std::string &value) {
    char buffer[kCommandBufferSize];
    // snprintf copies at most kCommandBufferSize - 1 characters and always ends the copy, so
    // CheckArg gets a writable, terminated buffer.
    snprintf(buffer, sizeof(buffer), "%s", value.c_str());
    char *type, *file, *para;
    SystemFiles script;
    int r = CheckArg(buffer, &type, &file, &para, &script);
    // An accepted check holds the folder, the way down to it and the script.
    EXPECT_EQ(script.count > script.folders, r == kCommandAccepted);
    // A refused check holds nothing, so no case leaves anything behind for the next one on the
    // same machine.
    EXPECT_EQ(script.count != 0, r == kCommandAccepted);
    return r;
  }
  // Every value written to command_result, oldest first; a started run shows as "1" followed by
  // its outcome.
  std::vector<std::string> results() { return values_of(*store, "control/zyr/command_result"); }
  std::vector<sim::json> runs() {
    std::vector<sim::json> out;
    for (auto &p : vm->records("processes"))
      if (p.value("image", "") == kCmd) out.push_back(p);
    return out;
  }
  // Rewrites only the "programs" entry of description.json, keeping the rest; done after boot and
  // before a run, it sets what the script returns.
  void set_programs(const sim::json &programs) {
    sim::json d = sim::read_json(vm->dir() + "/description.json", sim::json::object());
    d["programs"] = programs;
    sim::write_json(vm->dir() + "/description.json", d);
  }

  // The digest of kScript; the cases show it is 64 characters and that its upper-case copy differs
  // from it.
  const std::string right = digest_of(kScript);
};

TEST_F(HostCommand, CheckResults) {
  // Refused as a wrong digest, so the digest comparison tells the letters' case apart.
  std::string upper = right;
  for (auto &c : upper) c = char(toupper(c));
  struct Case {
    const char *name;
    std::string value;
    int expected;
  } cases[] = {
      {"accepted", command("bat", "run.bat", "a b", right), kCommandAccepted},
      {"empty parameters", command("bat", "run.bat", "", right), kCommandAccepted},
      {"five pieces: the last is the digest", command("bat", "run.bat", "x", "junk") + "<" + right + ">",
       kCommandAccepted},
      {"digest of 70 characters, the first 64 right", command("bat", "run.bat", "", right + "abcdef"),
       kCommandAccepted},
      {"vbs", command("vbs", "tool.vbs", "", digest_of(kScript)), kCommandAccepted},
      {"three pieces", "<bat><run.bat><a b>", kCommandBad},
      {"empty value", "", kCommandBad},
      {"type in capitals", command("BAT", "run.bat", "", right), kCommandBad},
      {"unknown type", command("cmd", "run.bat", "", right), kCommandBad},
      {"vbs type, .bat name", command("vbs", "run.bat", "", right), kCommandBad},
      {"script missing", command("bat", "gone.bat", "", right), kCommandNoScript},
      {"digest of 63 characters", command("bat", "run.bat", "", right.substr(0, 63)), kCommandDigest},
      {"digest in upper case", command("bat", "run.bat", "", upper), kCommandDigest},
      {"digest of another file", command("bat", "run.bat", "", digest_of("other")), kCommandDigest},
  };
  // All cases share one machine: a check changes nothing on it.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.value), c.expected);
  }
  // The logged type is the one the value gave, here "BAT".
  EXPECT_TRUE(logged(*vm, "CheckArg: The cmd type is Invalid, pchCmdType=BAT."));
  EXPECT_TRUE(logged(*vm, "CheckArg: The file not exist."));
  EXPECT_TRUE(logged(*vm, "CheckArg: sha256sum num is too short."));
  EXPECT_TRUE(logged(*vm, "CheckArg: sha256sum not equal."));
}

TEST_F(HostCommand, EveryRefusedCharacterIsRefused) {
  // A '>' never reaches a field: it cuts the value into one more piece.
  const std::string name_refused[] = {"<", "\\", "/", "..", "&", "|", ";", "$", " ", "\"", "%", "\t", "\x01", "\x7f"};
  // A space is allowed in parameters ("a b" is accepted) though not in a file name.
  const std::string para_refused[] = {"<", "\\", "/", "&",  "|", ";",  "$",  "?",   ",",
                                      "*", "{",  "}", "\"", "%", "\n", "\r", "\x1b"};
  for (auto &c : name_refused) {
    SCOPED_TRACE("file name with " + c);
    EXPECT_EQ(check(command("bat", "ru" + c + "n.bat", "", right)), kCommandBad);
  }
  for (auto &c : para_refused) {
    SCOPED_TRACE("parameters with " + c);
    EXPECT_EQ(check(command("bat", "run.bat", "a" + c + "b", right)), kCommandBad);
  }
  // The parameters are logged as given, here from the '&' case.
  EXPECT_TRUE(logged(*vm, "CheckArg: Check the parameters error, pchPara=a&b."));
}

TEST_F(HostCommand, OnlyAProtectedFolderIsUsed) {
  struct Case {
    const char *name;
    sim::json folder;
    int expected;
  } cases[] = {
      {"installed defaults", sim::json::object(), kCommandAccepted},
      {"owned by SYSTEM", {{"owner", "SYSTEM"}}, kCommandAccepted},
      {"owned by a user", {{"owner", "S-1-5-21-1-2-3-1001"}}, kCommandNoScript},
      {"users may add files",
       {{"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}}, {{"sid", "Users"}, {"mask", 0x1201BF}}}}},
       kCommandNoScript},
      {"NULL DACL", {{"dacl", "null"}}, kCommandNoScript},
      // Every kind of allow entry counts, whatever its layout around the SID.
      {"a callback entry lets users write",
       {{"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}},
                  {{"sid", "Users"}, {"mask", 0x1201BF}, {"type", "allow_callback"}}}}},
       kCommandNoScript},
      {"an object entry lets users write",
       {{"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}},
                  {{"sid", "Users"}, {"mask", 0x1201BF}, {"type", "allow_object"}}}}},
       kCommandNoScript},
      {"a callback object entry lets users write",
       {{"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}},
                  {{"sid", "Users"}, {"mask", 0x1201BF}, {"type", "allow_callback_object"}}}}},
       kCommandNoScript},
      {"callback and object entries for the administrators only",
       {{"dacl", {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}, {"type", "allow_callback"}},
                  {{"sid", "Administrators"}, {"mask", 0x1F01FF}, {"type", "allow_object"}},
                  {{"sid", "Users"}, {"mask", 0x1200A9}, {"type", "allow_callback"}}}}},
       kCommandAccepted},
      {"users denied writing", {{"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}},
                                           {{"sid", "Users"}, {"mask", 0x1201BF}, {"type", "deny"}}}}},
       kCommandAccepted},
  };
  // Each case reboots with only this folder's security as the override, so the fixture's
  // protection of C:\Runbox is not merged in.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"file_security", {{"C:\\Runbox", c.folder}}}});
    EXPECT_EQ(check(command("bat", "run.bat", "", right)), c.expected);
  }
}

// Made in the root, the folder gets what the root passes down, which lets
// users add to it on every Windows: nothing from it is run until the host's
// tooling protects it.
TEST_F(HostCommand, AFolderAsWindowsMakesItIsNotUsed) {
  // Each case reboots with only an "os" override, so C:\Runbox is made without the fixture's
  // protection; an empty object keeps the machine's default system.
  struct Case {
    const char *name;
    sim::json os;
  } cases[] = {
      {"Windows 2000", {{"name", "Microsoft Windows 2000"}, {"major", 5}, {"minor", 0}, {"arch", "x86"}}},
      {"XP", {{"name", "Microsoft Windows XP Professional"}, {"major", 5}, {"minor", 1}, {"arch", "x86"}}},
      {"Server 2003 x64", {{"name", "Windows Server 2003 R2 Enterprise x64 Edition"}, {"major", 5}, {"minor", 2}}},
      {"Server 2019", sim::json::object()},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"os", c.os}});
    RunHostCommand(h, command("bat", "run.bat", "", right).c_str());
    // Only one result is written, with no "1" before it: the refusal comes before any run is
    // started.
    EXPECT_EQ(results(), std::vector<std::string>{"3"});
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(logged(*vm, "CheckArg: The command folder C:\\Runbox is not protected; nothing from it is run."));
  }
}

// The way down to the folder counts too: whoever may rename what the volume
// root holds could put another folder in its place.
TEST_F(HostCommand, AFolderBelowOneOthersMayChangeIsNotUsed) {
  boot({{"file_security",
         {{"C:\\", {{"dacl", {{{"sid", "Administrators"}, {"mask", 0x1F01FF}}, {{"sid", "Users"}, {"mask", 0x1200A9 | 0x40}}}}}},
          {"C:\\Runbox", sim::json::object()}}}});
  EXPECT_EQ(check(command("bat", "run.bat", "", right)), kCommandNoScript);
  EXPECT_TRUE(logged(*vm, "CheckArg: The command folder C:\\Runbox lies below C:\\, which is not protected; nothing from it "
                          "is run."));
}

// Between the check and the script's run, cmd.exe reads the script by its
// path: the folder cannot be renamed away and another put in its place (as
// one could with a handle kept from before its security was changed).
TEST_F(HostCommand, FolderCannotBeSwappedBetweenCheckAndRun) {
  vm->put_file("C:\\Users\\Public\\box\\run.bat", "@evil\r\n");
  // A holding fault stops RunHostCommand as it starts cmd.exe, after the check has passed.
  vm->fault("process.create", sim::FaultRule::holding());
  // Run on another thread so that this one can try the swap while the start is held.
  auto run = std::async(std::launch::async, [&] { RunHostCommand(h, command("bat", "run.bat", "", right).c_str()); });
  ASSERT_TRUE(sim::wait_held(vm->dir(), "process.create", 1, 60000));
  // Must fail while the run is held; the link below is made only if it did not, so a failure here
  // still ends with a run to check.
  BOOL renamed = MoveFileExA("C:\\Runbox", "C:\\Runbox.old", 0);
  std::error_code e;
  if (renamed) std::filesystem::create_directory_symlink(vm->file("C:\\Users\\Public\\box"), vm->file("C:\\Runbox"), e);
  sim::clear_fault(vm->dir(), "process.create");
  // Waits for the run to finish and passes on anything it threw.
  run.get();
  EXPECT_FALSE(renamed);
  auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  // The run read the checked text, not the decoy in C:\Users\Public\box.
  EXPECT_EQ(started[0]["script_text"], kScript);
  EXPECT_EQ(results(), (std::vector<std::string>{"1", "0"}));
  // Let go of once the script has ended.
  EXPECT_TRUE(MoveFileExA("C:\\Runbox", "C:\\Runbox.old", 0));
}

// A junction at the folder could be pointed elsewhere after the test; the
// folder it points to passes it.
TEST_F(HostCommand, AFolderThatIsAJunctionIsNotUsed) {
  // vm->file maps a machine path to its path on the host, so the folder is moved and linked on the
  // host's file system.
  std::filesystem::rename(vm->file("C:\\Runbox"), vm->file("C:\\Protected"));
  std::filesystem::create_directory_symlink(vm->file("C:\\Protected"), vm->file("C:\\Runbox"));
  EXPECT_EQ(check(command("bat", "run.bat", "", right)), kCommandNoScript);
  EXPECT_TRUE(logged(*vm, "CheckArg: The command folder C:\\Runbox is not protected; nothing from it is run."));
  // Undoing the link and moving the folder back must make the check pass again, so the refusal
  // came from the link alone.
  std::filesystem::remove(vm->file("C:\\Runbox"));
  std::filesystem::rename(vm->file("C:\\Protected"), vm->file("C:\\Runbox"));
  EXPECT_EQ(check(command("bat", "run.bat", "", right)), kCommandAccepted);
}

TEST_F(HostCommand, RunResults) {
  struct Case {
    const char *name;
    sim::json program;  // the script's entry; null: cmd.exe cannot start
    std::string result;
  } cases[] = {
      {"exit code 0", {{"exit_code", 0}}, "0"},
      {"exit code 1 is reported as 10", {{"exit_code", 1}}, "10"},
      {"exit code 3", {{"exit_code", 3}}, "3"},
      {"exit code 0xC0000005 in full, signed", {{"exit_code", 0xC0000005u}}, "-1073741819"},
      {"negative exit code", {{"exit_code", -2}}, "-2"},
      {"start failure: the system error", nullptr, "2"},
  };
  // Each case reboots, so results() and the process records start empty.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(protected_runbox());
    // process.create fails with ERROR_FILE_NOT_FOUND, whose number, 2, becomes the result.
    if (c.program.is_null()) vm->fault("process.create", {0, -1, ERROR_FILE_NOT_FOUND});
    else set_programs({{"run.bat", c.program}});
    RunHostCommand(h, command("bat", "run.bat", "x y", right).c_str());
    EXPECT_EQ(results(), (std::vector<std::string>{"1", c.result}));
    char last[kCommandResultSize];
    // Reads back the last result; it must match the last value written to the store.
    GetLastCommandResult(last, sizeof(last));
    EXPECT_EQ(last, c.result);
  }
}

TEST_F(HostCommand, ScriptRunsThroughTheSystemsCmdWithItsPathQuoted) {
  RunHostCommand(h, command("bat", "run.bat", "first second", right).c_str());
  auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  std::string line = started[0]["command_line"];
  // The whole rest after /C sits in one pair of quotes with the script's path quoted inside, so
  // cmd.exe strips the outer pair and a path with spaces stays one word.
  EXPECT_EQ(line, "\"C:\\Windows\\System32\\cmd.exe\" /C \"\"C:\\Runbox\\run.bat\" first second\"");
  // Reads back the script path cmd.exe would run from this line.
  EXPECT_EQ(sim::cmd_script_path(line), "C:\\Runbox\\run.bat");
  EXPECT_EQ(started[0]["show"], SW_HIDE);
  EXPECT_TRUE(logged(*vm, "RunHostCommand: File name is run.bat."));
}

TEST_F(HostCommand, WindowsPEModeUsesItsOwnFolder) {
  // Reboots without the fixture's overrides; pe.bat exists only under x:\reg\Runbox.
  boot({{"drives", {{"C", "fixed"}, {"X", "fixed"}}}, {"files", {{"x:\\reg\\Runbox\\pe.bat", kScript}}}});
  WriteShared(&g_normal_mode, 0);
  EXPECT_EQ(check(command("bat", "pe.bat", "", right)), kCommandAccepted);
  // With normal mode off, C:\Runbox is not looked in, so run.bat there counts as missing.
  EXPECT_EQ(check(command("bat", "run.bat", "", right)), kCommandNoScript);
  WriteShared(&g_normal_mode, 1);
}

TEST_F(HostCommand, OverLongCommandIsRefusedNotCut) {
  // Parameters that would fit once cut: the cut command is never run.
  std::string value = command("bat", "run.bat", std::string(XS_MAX_PAYLOAD, 'p'), right);
  RunHostCommand(h, value.c_str());
  EXPECT_EQ(results(), std::vector<std::string>{"2"});
  // Exactly XS_MAX_PAYLOAD characters: the shortest valid command in front, 'p' after it.
  std::string at_limit(XS_MAX_PAYLOAD, 'p');
  at_limit.replace(0, command("bat", "run.bat", "", right).size(), command("bat", "run.bat", "", right));
  RunHostCommand(h, at_limit.c_str());
  EXPECT_EQ(results(), (std::vector<std::string>{"2", "2"}));
  // Neither value starts cmd.exe; each writes "2" and nothing else.
  EXPECT_TRUE(runs().empty());
}

// While the checked script runs, nobody can change, replace or delete it.
std::atomic<int> g_swapAttempts{0};
std::atomic<int> g_swapRefused{0};
std::atomic<bool> g_swapping{false};

TEST_F(HostCommand, ScriptCannotBeSwappedBetweenCheckAndRun) {
  // The hook is added once and stays for later tests, so it acts only while g_swapping is set and
  // for run.bat.
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    sim::add_process_hook([](const sim::ProcessStart &s) -> std::optional<DWORD> {
      if (!g_swapping || s.script != "run.bat") return std::nullopt;
      ++g_swapAttempts;
      const char *path = "C:\\Runbox\\run.bat";
      // Every share mode is asked for, so the open fails with a sharing violation only if a handle
      // already open on the script refuses writers.
      HANDLE w = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
      bool write_refused = w == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
      // Should the open succeed, the evil text is written, and the check of the file's text after
      // the run shows it.
      if (w != INVALID_HANDLE_VALUE) {
        DWORD put = 0;
        WriteFile(w, "@evil\r\n", 7, &put, NULL);
        CloseHandle(w);
      }
      bool replace_refused = !MoveFileExA("C:\\Runbox\\evil.bat", path, MOVEFILE_REPLACE_EXISTING);
      bool delete_refused = !DeleteFileA(path);
      // Counted only when the write, the replace and the delete were all refused.
      if (write_refused && replace_refused && delete_refused) ++g_swapRefused;
      return std::nullopt;
    });
  }
  // The replacement comes from the same folder, so the replace is a plain rename within C:\Runbox.
  vm->put_file("C:\\Runbox\\evil.bat", "@evil\r\n");
  g_swapping = true;
  RunHostCommand(h, command("bat", "run.bat", "", right).c_str());
  g_swapping = false;
  EXPECT_EQ(g_swapAttempts.load(), 1);
  // The hook ran once, at the one start of run.bat, and all three changes were refused.
  EXPECT_EQ(g_swapRefused.load(), 1);
  EXPECT_EQ(vm->get_file("C:\\Runbox\\run.bat"), std::string(kScript));
  EXPECT_EQ(results(), (std::vector<std::string>{"1", "0"}));
  // Released once the script has ended.
  EXPECT_TRUE(DeleteFileA("C:\\Runbox\\run.bat"));
}

}  // namespace
