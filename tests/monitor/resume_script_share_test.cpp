// The resume script cannot be replaced between the monitor's test of it and
// its start: the monitor holds it and the folders on the way open without
// write or delete sharing, and this test acts as another process of the
// machine.
#include <windows.h>

#include <functional>
#include <string.h>

#include "scenario.h"

using namespace monitor_test;

namespace {

const char kScript[] = "C:\\QX_TOOLS\\qx_restartvda.bat";
const char kOther[] = "C:\\QX_TOOLS\\other.bat";
const char kScriptText[] = "@echo restart vda\r\n";

class ResumeScriptShare : public Scenario {
 protected:
  // The whole script as another process reads it; nothing when it cannot.
  std::optional<std::string> read_script() {
    HANDLE h = CreateFileA(kScript, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    char buf[256];
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, sizeof(buf), &got, NULL);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::string(buf, got);
  }
  bool rewrite_script(const char *text) {
    HANDLE h = CreateFileA(kScript, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    BOOL ok = WriteFile(h, text, DWORD(strlen(text)), &put, NULL);
    CloseHandle(h);
    return ok;
  }
  bool script_started() {
    for (auto &p : vm->records("processes"))
      if (p.value("script", "") == "qx_restartvda.bat") return true;
    return false;
  }
};

TEST_F(ResumeScriptShare, HeldAgainstReplacementUntilStarted) {
  boot({{"file_security", {{"C:\\QX_TOOLS", sim::json::object()}}},
        {"files", {{kScript, kScriptText}, {kOther, "@echo replaced\r\n"}}}});
  vm->enter();
  run({"-d"});
  ASSERT_TRUE(wait_running());
  // The start-up's last start: from now on the script's start is the next.
  ASSERT_TRUE(store->wait_until(
      [&] {
        for (auto &p : vm->records("processes"))
          if (p.value("command_line", "").find("powercfg") != std::string::npos) return true;
        return false;
      },
      60s));
  vm->fault("process.create", sim::FaultRule::holding());
  // A hibernation agreed on the user's behalf asks for the script at the next
  // resume.
  store->write("control/zyr/hibernate_flag", "1");
  ASSERT_TRUE(store->wait_for("control/choose_flag", "1", 60s));
  store->write("control/zyr/driver-resume-flag", "1");
  ASSERT_TRUE(sim::wait_held(vm->dir(), "process.create", 1, 60000));

  struct Case {
    const char *name;
    std::function<BOOL()> change;
  } cases[] = {
      {"rewrite", [&] { return BOOL(rewrite_script("@echo rewritten\r\n")); }},
      {"delete", [&] { return DeleteFileA(kScript); }},
      {"move over", [&] { return MoveFileExA(kOther, kScript, MOVEFILE_REPLACE_EXISTING); }},
      {"copy over", [&] { return CopyFileA(kOther, kScript, FALSE); }},
      // cmd.exe reads the script by its path while it runs.
      {"rename the folder", [&] { return MoveFileExA("C:\\QX_TOOLS", "C:\\QX_TOOLS.old", 0); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.change());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(read_script(), std::string(kScriptText));
  EXPECT_FALSE(script_started());

  sim::clear_fault(vm->dir(), "process.create");
  ASSERT_TRUE(store->wait_until([&] { return script_started(); }, 60s));
  // Once started, the script is the administrator's to change again.
  EXPECT_TRUE(store->wait_until([&] { return rewrite_script("@echo rewritten\r\n"); }, 60s));
  EXPECT_EQ(read_script(), std::string("@echo rewritten\r\n"));
}

}  // namespace
