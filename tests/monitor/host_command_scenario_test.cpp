// The real monitor serving host commands: the host writes a command and
// watches control/zyr/command_result.
#include "monitor/requests/sha256.h"
#include "digest_text.h"
#include "scenario.h"
#include "tests/support/stock_security.h"

using namespace monitor_test;

namespace {

class HostCommands : public Scenario {};

TEST_F(HostCommands, CommandRunsOnceAndEachResultIsWritten) {
  const std::string script = "@echo report\r\n";
  sim::json d = {{"files", {{"C:\\Runbox\\report.bat", script}}}, {"programs", {{"report.bat", {{"exit_code", 1}}}}}};
  d.merge_patch(test_support::FoldersProtectedByTheHost({"C:\\Runbox"}));
  boot(d);
  run({"-d"});
  ASSERT_TRUE(wait_running());
  // A reset or a deleted key is no command.
  store->write("control/zyr/command", " ");
  store->remove("control/zyr/command");
  store->write("control/zyr/command", "<bat><report.bat><daily><" + digest_of(script) + ">");
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/command_result").size() >= 2; }, 60s));
  EXPECT_EQ(values("control/zyr/command_result"), (std::vector<std::string>{"1", "10"}));
  EXPECT_EQ(store->read("control/zyr/command"), " ");
  int runs = 0;
  for (auto &p : vm->records("processes")) runs += p.value("script", "") == "report.bat";
  EXPECT_EQ(runs, 1);

  // The same command again is a new value: it runs again.
  store->write("control/zyr/command", "<bat><report.bat><daily><" + digest_of(script) + ">");
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/command_result").size() >= 4; }, 60s));
  store->write("control/zyr/command", "<bat><report.bat>");
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/command_result").size() >= 5; }, 60s));
  EXPECT_EQ(values("control/zyr/command_result"), (std::vector<std::string>{"1", "10", "1", "10", "2"}));
}

}  // namespace
