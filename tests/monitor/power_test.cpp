// Power requests, in-process against the machine's records and store: which
// forced call each value makes, the patching test, the privilege step, the
// acknowledgement of a request and the one-shot retry; the Windows 2000
// build's texts and its missing retry through its build table.
#include <windows.h>

#include <thread>

#include "monitor/requests/power_request.h"
#include "monitor/base/monitor_state.h"
#include "in_process.h"
#include "tests/support/staging_root.h"
#include "tests/support/stock_security.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

const char kUas[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\UAS";
const char kStagedScript[] = "C:\\zyrtools_temp\\pvdriver\\shutdown.bat";

class PowerRequests : public InProcess {
 protected:
  void boot(const sim::json &overrides = sim::json::object()) {
    InProcess::boot(overrides);
    // No retry thread may outlive a test unless the test waits for it.
    WriteShared(&g_shutdownAgainFlag, 1);
    WriteShared(&g_shutdownMode, 0);
  }
  // The upgrade script in the root Setup made.
  void stage_script() {
    ASSERT_TRUE(test_support::MakeSetupsStagingRoot());
    vm->put_file(kStagedScript, "@echo upgrade\r\n");
  }
  std::vector<unsigned> exit_flags() {
    std::vector<unsigned> out;
    for (auto &r : vm->records("exit_windows")) out.push_back(r["flags"].get<unsigned>());
    return out;
  }
};

TEST_F(PowerRequests, EachValueMakesItsForcedCallAndIsAcknowledged) {
  struct Case {
    const char *name;
    const char *value;  // nullptr: the host removed the key
    int result;
    std::vector<unsigned> exit_flags;
    bool hibernates;
  } cases[] = {
      {"poweroff", "poweroff", 0, {12}, false},
      {"halt is a power-off", "halt", 0, {12}, false},
      {"reboot", "reboot", 0, {6}, false},
      {"hibernate", "hibernate", 0, {}, true},
      {"capitals", "REBOOT", -1, {}, false},
      {"trailing blank", "reboot ", -1, {}, false},
      {"empty", "", -1, {}, false},
      {"missing key", nullptr, -1, {}, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot();
    if (c.value) store->write("control/shutdown", c.value);
    else store->remove("control/shutdown");
    EXPECT_EQ(do_shutdown_watch_proc(h), c.result);
    EXPECT_EQ(exit_flags(), c.exit_flags);
    auto suspends = vm->records("suspend");
    ASSERT_EQ(suspends.size(), c.hibernates ? 1u : 0u);
    if (c.hibernates) {
      EXPECT_EQ(suspends[0]["hibernate"], true);
      EXPECT_EQ(suspends[0]["force"], false);
      EXPECT_EQ(suspends[0]["wake_disabled"], false);
    }
    // A request that was taken is cleared; anything else is left as it was.
    if (c.result == 0) EXPECT_EQ(values_of(*store, "control/shutdown").back(), "");
    else EXPECT_EQ(store->read("control/shutdown"), c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_TRUE(values_of(*store, "control/zyr/vm_state").empty());
    TearDown();
  }
}

TEST_F(PowerRequests, AStaleRequestDoesNotActAgainAtTheNextStart) {
  boot();
  store->write("control/shutdown", "reboot");
  ASSERT_EQ(do_shutdown_watch_proc(h), 0);
  // The watch registered at the next start fires once and finds the key cleared.
  EXPECT_EQ(do_shutdown_watch_proc(h), -1);
  EXPECT_EQ(exit_flags(), std::vector<unsigned>{6});
}

TEST_F(PowerRequests, PatchingIsTestedInOrderAndWuauengComesOnlyFromTheSystemFolder) {
  struct Case {
    const char *name;
    bool script, xp_waiting, wuaueng_absent;
    int uas_count;  // -1: no value
    bool patching, wuaueng_loaded;
  } cases[] = {
      {"nothing waits", false, false, false, -1, false, true},
      {"staged script: no update probe", true, true, false, 1, true, false},
      {"update agent", false, true, false, -1, true, true},
      {"update count", false, false, false, 3, true, true},
      {"update count 0", false, false, false, 0, false, true},
      {"no agent: the registry decides", false, false, true, 2, true, true},
      {"no agent, nothing counted", false, false, true, -1, false, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json d = {{"windows_update", {{"waiting_at_shutdown", c.xp_waiting}}}};
    if (c.wuaueng_absent) d["absent_modules"] = {"wuaueng.dll"};
    if (c.uas_count >= 0) d["registry"] = {{kUas, {{"UpdateCount", c.uas_count}}}};
    boot(d);
    if (c.script) stage_script();
    store->write("control/shutdown", "reboot");
    EXPECT_EQ(do_shutdown_watch_proc(h), 0);
    EXPECT_EQ(values_of(*store, "control/zyr/vm_state"),
              c.patching ? std::vector<std::string>{"patching"} : std::vector<std::string>{});
    EXPECT_EQ(logged(*vm, "do_shutdown_watch_proc: Vm_patching."), c.patching);
    std::vector<std::string> loads;
    for (auto &r : vm->records("module_loads"))
      if (sim::lower(sim::base_name(r["name"])) == "wuaueng.dll") loads.push_back(r["name"]);
    // One attempt at most, by the system folder's full path, never by name.
    EXPECT_EQ(loads, c.wuaueng_loaded ? std::vector<std::string>{"C:\\Windows\\System32\\wuaueng.dll"}
                                      : std::vector<std::string>{});
    EXPECT_EQ(exit_flags(), std::vector<unsigned>{6});
    TearDown();
  }
}

// Only a script in the root Setup made is an upgrade waiting for the
// shutdown: where Setup's root is absent (XP, Server 2003) any user may make
// these folders, and where C:\ lets everyone rename what it holds, a user may
// have put a folder of their own at the root's name.
TEST_F(PowerRequests, OnlyAScriptInSetupsRootIsPatching) {
  auto ace = [](const char *sid) { return sim::json{{"sid", sid}, {"mask", 0x1F01FF}, {"flags", 3}}; };
  auto with = [](sim::json base, const sim::json &more) {
    base.merge_patch(more);
    return base;
  };
  const sim::json xp = with(
      test_support::RootAsOnXp(),
      {{"os", {{"name", "Microsoft Windows XP Professional"}, {"major", 5}, {"minor", 1}, {"arch", "x86"}}}});
  const char kRoot[] = "C:\\zyrtools_temp";
  struct Case {
    const char *name;
    sim::json machine;
    bool setups_root;  // else the folders stand there as the machine gives them
    bool patching;
  } cases[] = {
      {"the script in Setup's root", xp, true, true},
      {"folders a plain user made",
       with(xp, {{"file_security",
                  {{kRoot,
                    {{"owner", "S-1-5-21-1085031214-1563985344-725345543-1005"}, {"dacl", {ace("Users")}}}}}}}),
       false, false},
      {"a root an administrator protected as Setup does, not Setup's",
       with(xp, {{"file_security",
                  {{kRoot,
                    {{"owner", "Administrators"},
                     {"protected", true},
                     {"dacl", {ace("SYSTEM"), ace("Administrators")}}}}}}}),
       false, false},
      {"Setup's root on a C:\\ that lets everyone rename what it holds",
       with(xp, {{"file_security", {{"C:\\", {{"owner", "Administrators"}, {"dacl", {ace("Everyone")}}}}}}}), true,
       false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.machine);
    if (c.setups_root) stage_script();
    else vm->put_file(kStagedScript, "@echo upgrade\r\n");
    store->write("control/shutdown", "reboot");
    EXPECT_EQ(do_shutdown_watch_proc(h), 0);
    EXPECT_EQ(values_of(*store, "control/zyr/vm_state"),
              c.patching ? std::vector<std::string>{"patching"} : std::vector<std::string>{});
    EXPECT_EQ(logged(*vm, "do_shutdown_watch_proc: Vm_patching."), c.patching);
    EXPECT_EQ(exit_flags(), std::vector<unsigned>{6});
    TearDown();
  }
}

TEST_F(PowerRequests, APrivilegeThatCannotBeEnabledStopsTheCall) {
  struct Case {
    const char *name;
    const char *fault;  // nullptr: the token lacks SeShutdownPrivilege
    const char *shutdown_message, *hibernate_message;
  } cases[] = {
      {"token without the privilege", nullptr, "do_shutdown: AdjustTokenPrivileges failed.", nullptr},
      {"token cannot be opened", "token.open", "do_shutdown: OpenProcessToken failed.",
       "do_hibernate: OpenProcessToken failed"},
      {"privilege unknown", "token.lookup_privilege", "do_shutdown: LookupPrivilegeValue failed.",
       "do_hibernate: LookupPrivilegeValue failed"},
      {"adjustment refused", "token.adjust", "do_shutdown: AdjustTokenPrivileges failed.", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json d = sim::json::object();
    if (!c.fault) d["privileges"] = {"SeChangeNotifyPrivilege", "SeSystemtimePrivilege"};
    boot(d);
    if (c.fault) vm->fault(c.fault, {0, -1, ERROR_ACCESS_DENIED});
    EXPECT_EQ(do_shutdown(1), -1);
    EXPECT_EQ(do_hibernate(), -1);
    EXPECT_TRUE(exit_flags().empty());
    EXPECT_TRUE(vm->records("suspend").empty());
    EXPECT_TRUE(logged(*vm, c.shutdown_message));
    EXPECT_FALSE(logged(*vm, "do_shutdown: InitiateSystemShutdownEx failed."));
    if (c.hibernate_message) EXPECT_TRUE(logged(*vm, c.hibernate_message));
    EXPECT_FALSE(logged(*vm, "do_hibernate: hibernate failed"));
    TearDown();
  }
}

TEST_F(PowerRequests, FailedForcedCallsAreReported) {
  boot();
  vm->fault("shutdown.exit_windows", {0, -1, ERROR_ACCESS_DENIED});
  // Hibernation turned off ("powercfg /h off" at start) refuses the sleep state.
  vm->fault("power.suspend", {0, -1, ERROR_NOT_SUPPORTED});
  WriteShared(&g_shutdownAgainFlag, 0);
  EXPECT_EQ(do_shutdown(0), -1);
  EXPECT_EQ(do_hibernate(), -1);
  EXPECT_TRUE(logged(*vm, "do_shutdown: InitiateSystemShutdownEx failed."));
  EXPECT_TRUE(logged(*vm, "do_hibernate: hibernate failed"));
  EXPECT_FALSE(logged(*vm, "do_shutdown: InitiateSystemShutdownEx succeeded."));
  // A failed call starts no retry.
  EXPECT_EQ(ReadShared(&g_shutdownAgainFlag), 0);
  WriteShared(&g_shutdownAgainFlag, 1);
}

TEST_F(PowerRequests, TwoRequestsStartTwoRetriesThatRepeatTheLatestModeAfter600s) {
  boot({{"time_scale", 2000}});
  WriteShared(&g_shutdownAgainFlag, 0);
  uint64_t start = sim::virtual_ms();
  ASSERT_EQ(do_shutdown(1), 0);
  ASSERT_EQ(do_shutdown(0), 0);
  EXPECT_EQ(exit_flags(), (std::vector<unsigned>{6, 12}));
  ASSERT_TRUE(store->wait_until([&] { return count_logged("do_shutdown: InitiateSystemShutdownEx succeeded.") == 4; },
                                120s));
  EXPECT_GE(sim::virtual_ms() - start, 600000u);
  EXPECT_EQ(exit_flags(), (std::vector<unsigned>{6, 12, 12, 12}));
  EXPECT_EQ(count_logged("ShutdownAgain: Shutdown again begin."), 2u);
  EXPECT_EQ(ReadShared(&g_shutdownAgainFlag), 1);
}

TEST_F(PowerRequests, TheWatcherActsOnItsKeyAndEndsWithTheService) {
  boot();
  // The request is there before the watch, so exactly two events come: the
  // registration's, which acts, and the clearing write's, which finds nothing.
  store->write("control/shutdown", "poweroff");
  xenbus_handle watch = open_xenbus_device();
  ASSERT_NE(watch, INVALID_HANDLE_VALUE);
  ASSERT_EQ(xb_watch(watch, "control/shutdown", "0"), 0);
  SetServiceState(SERVICE_RUNNING);
  std::thread watcher([watch] { do_watch_shutdown(watch); });
  EXPECT_TRUE(store->wait_until([&] { return exit_flags().size() == 1; }, 60s));
  ASSERT_TRUE(store->wait_for("control/shutdown", "", 60s));
  ASSERT_TRUE(store->wait_until([&] { return logged(*vm, "do_shutdown_watch_proc: Std_path=."); }, 60s));
  SetServiceState(SERVICE_STOPPED);
  store->write("control/shutdown", "reboot");
  watcher.join();
  EXPECT_EQ(exit_flags(), std::vector<unsigned>{12});
  EXPECT_TRUE(logged(*vm, "do_watch_shutdown: Service not running."));
  EXPECT_TRUE(logged(*vm, "do_watch_shutdown: _exit(1)."));
  EXPECT_EQ(GetServiceState(), DWORD(SERVICE_STOPPED));
}

// What a power action reports in each build (the Windows 2000 build's
// console lines are its log here).
TEST_F(PowerRequests, TextsOfEachBuild) {
  const std::vector<std::string> none;
  struct Case {
    const char *name;
    const char *fault;  // nullptr: none; "privilege": the token lacks it
    const char *request;
    std::vector<std::string> current, win2000;
  } cases[] = {
      {"reboot",
       nullptr,
       "reboot",
       {"do_shutdown_watch_proc: Std_path=reboot.", "do_shutdown: do_shutdown start.",
        "do_shutdown: InitiateSystemShutdownEx succeeded."},
       {"do_shutdown: InitiateSystemShutdownEx succeeded"}},
      {"no token",
       "token.open",
       "poweroff",
       {"do_shutdown_watch_proc: Std_path=poweroff.", "do_shutdown: do_shutdown start.",
        "do_shutdown: OpenProcessToken failed."},
       {"do_shutdown: OpenProcessToken failed"}},
      {"privilege unknown",
       "token.lookup_privilege",
       "halt",
       {"do_shutdown_watch_proc: Std_path=halt.", "do_shutdown: do_shutdown start.",
        "do_shutdown: LookupPrivilegeValue failed."},
       {"do_shutdown: LookupPrivilegeValue failed"}},
      {"token without the privilege",
       "privilege",
       "reboot",
       {"do_shutdown_watch_proc: Std_path=reboot.", "do_shutdown: do_shutdown start.",
        "do_shutdown: AdjustTokenPrivileges failed."},
       {}},
      {"forced call refused",
       "shutdown.exit_windows",
       "reboot",
       {"do_shutdown_watch_proc: Std_path=reboot.", "do_shutdown: do_shutdown start.",
        "do_shutdown: InitiateSystemShutdownEx failed."},
       {"do_shutdown: InitiateSystemShutdownEx failed"}},
      {"hibernation refused",
       "power.suspend",
       "hibernate",
       {"do_shutdown_watch_proc: Std_path=hibernate.", "do_hibernate: hibernate failed"},
       {}},
      {"hibernation without a token",
       "token.open",
       "hibernate",
       {"do_shutdown_watch_proc: Std_path=hibernate.", "do_hibernate: OpenProcessToken failed"},
       {}},
      {"not a request", nullptr, "sleep", {"do_shutdown_watch_proc: Std_path=sleep."}, {}},
      {"no value to be read", "read", "reboot", {"do_shutdown_watch_proc: Read control/shutdown failed."}, {}},
  };
  for (const ReportBuild *build : {&kCurrentBuild, &kWin2000Build}) {
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(build->name) + ": " + c.name);
      sim::json d = sim::json::object();
      if (c.fault && std::string(c.fault) == "privilege") d["privileges"] = {"SeChangeNotifyPrivilege"};
      boot(d);
      g_reportBuild = build;
      store->write("control/shutdown", c.request);
      if (c.fault && std::string(c.fault) == "read") store->set_silent(true);
      else if (c.fault && std::string(c.fault) != "privilege") vm->fault(c.fault, {0, -1, ERROR_ACCESS_DENIED});
      if (c.fault && std::string(c.fault) == "read") {
        // A read that gets no answer fails once the store lets the connection go.
        std::thread handler([&] { EXPECT_EQ(do_shutdown_watch_proc(h), -1); });
        ASSERT_TRUE(store->wait_until([&] { return !store->requests().empty(); }, 60s));
        store->disconnect_all();
        handler.join();
      } else {
        do_shutdown_watch_proc(h);
      }
      // The client's own report of the failed read aside.
      std::vector<std::string> messages;
      for (auto &m : log_messages(*vm))
        if (m.rfind("WriteErrorLog: ", 0) != 0) messages.push_back(m);
      EXPECT_EQ(messages, build == &kCurrentBuild ? c.current : c.win2000);
      EXPECT_TRUE(text_log(*vm).empty());
      TearDown();
    }
  }
}

// The Windows 2000 build tells of waiting updates in its text log.
TEST_F(PowerRequests, PatchingNoticesOfEachBuild) {
  struct Case {
    const char *name;
    sim::json machine;  // null: the script staged in Setup's root
    std::vector<std::string> logged, text_logged;
  } cases[] = {
      {"staged script",
       nullptr,
       {"do_shutdown_watch_proc: Vm_patching."},
       {"vm_patching"}},
      {"update agent",
       {{"windows_update", {{"waiting_at_shutdown", true}}}},
       {"WinXPIsPatch: Xp has patching.", "do_shutdown_watch_proc: Vm_patching."},
       {"xp have patching", "vm_patching"}},
      {"update count",
       {{"registry", {{kUas, {{"UpdateCount", 2}}}}}},
       {"Win7IsPatch: Win7 has patching.", "do_shutdown_watch_proc: Vm_patching."},
       {"win7 have patching", "vm_patching"}},
  };
  for (const ReportBuild *build : {&kCurrentBuild, &kWin2000Build}) {
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(build->name) + ": " + c.name);
      boot(c.machine.is_null() ? sim::json::object() : c.machine);
      if (c.machine.is_null()) stage_script();
      g_reportBuild = build;
      store->write("control/shutdown", "reboot");
      EXPECT_EQ(do_shutdown_watch_proc(h), 0);
      EXPECT_EQ(values_of(*store, "control/zyr/vm_state"), std::vector<std::string>{"patching"});
      const bool older = build == &kWin2000Build;
      std::vector<std::string> notices;
      for (auto &m : log_messages(*vm))
        if (m.find("atching") != std::string::npos) notices.push_back(m);
      EXPECT_EQ(notices, older ? std::vector<std::string>{} : c.logged);
      EXPECT_EQ(text_log(*vm), older ? c.text_logged : std::vector<std::string>{});
      // The update agent only from the system folder, and the request cleared once taken.
      for (auto &r : vm->records("module_loads"))
        if (sim::lower(sim::base_name(r["name"])) == "wuaueng.dll")
          EXPECT_EQ(r["name"], "C:\\Windows\\System32\\wuaueng.dll");
      EXPECT_EQ(values_of(*store, "control/shutdown"), (std::vector<std::string>{"reboot", ""}));
      TearDown();
    }
  }
}

// The Windows 2000 build ends its process once a power action was started:
// nothing is left to retry it, and nothing is started to.
TEST_F(PowerRequests, NoRetryInTheWindows2000Build) {
  boot({{"time_scale", 2000}});
  g_reportBuild = &kWin2000Build;
  WriteShared(&g_shutdownAgainFlag, 0);
  uint64_t start = sim::virtual_ms();
  ASSERT_EQ(do_shutdown(1), 0);
  // Three times the retry's delay.
  store->wait_until([&] { return exit_flags().size() > 1 || sim::virtual_ms() - start > 1800000; }, 120s);
  EXPECT_EQ(exit_flags(), std::vector<unsigned>{6});
  EXPECT_EQ(ReadShared(&g_shutdownAgainFlag), 0);
  WriteShared(&g_shutdownAgainFlag, 1);
}

}  // namespace
