// Power requests, in-process against the machine's records and store: which
// forced call each value makes, the patching test, the privilege step, the
// acknowledgement of a request and the one-shot retry.
#include <windows.h>

#include <thread>

#include "monitor/requests/power_request.h"
#include "monitor/service/monitor_state.h"
#include "monitor_fixture.h"
#include "xenstore/xenbus.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

const char kUas[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\UAS";
const char kStagedScript[] = "C:\\zyrtools_temp\\pvdriver\\shutdown.bat";

class PowerRequests : public ::testing::Test {
 protected:
  void boot(const sim::json &overrides = sim::json::object()) {
    vm = std::make_unique<sim::host::TempMachine>(machine(overrides));
    vm->enter();
    store = std::make_unique<sim::xen::XenStore>(vm->dir());
    h = open_xenbus_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // No retry thread may outlive a test unless the test waits for it.
    WriteShared(&g_shutdownAgainFlag, 1);
    WriteShared(&g_shutdownMode, 0);
  }
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    store.reset();
  }
  std::vector<unsigned> exit_flags() {
    std::vector<unsigned> out;
    for (auto &r : vm->records("exit_windows")) out.push_back(r["flags"].get<unsigned>());
    return out;
  }
  size_t count_logged(const std::string &entry) {
    size_t n = 0;
    for (auto &m : log_messages(*vm)) n += m == entry;
    return n;
  }
  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  xenbus_handle h = INVALID_HANDLE_VALUE;
};

TEST_F(PowerRequests, EachValueMakesItsForcedCallAndIsAcknowledged) {
  struct Case {
    const char *name;
    const char *value;  // nullptr: the key is missing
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
    if (c.script) d["files"] = {{kStagedScript, "@echo upgrade\r\n"}};
    if (c.wuaueng_absent) d["absent_modules"] = {"wuaueng.dll"};
    if (c.uas_count >= 0) d["registry"] = {{kUas, {{"UpdateCount", c.uas_count}}}};
    boot(d);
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
  xenbus_handle watch = open_xenbus_device();
  ASSERT_NE(watch, INVALID_HANDLE_VALUE);
  ASSERT_EQ(xb_watch(watch, "control/shutdown", "0"), 0);
  SetServiceState(SERVICE_RUNNING);
  std::thread watcher([watch] { do_watch_shutdown(watch); });
  store->write("control/shutdown", "poweroff");
  EXPECT_TRUE(store->wait_until([&] { return exit_flags().size() == 1; }, 60s));
  ASSERT_TRUE(store->wait_for("control/shutdown", "", 60s));
  // The clearing write fires the watch once more; that event finds nothing to do.
  ASSERT_TRUE(store->wait_until([&] { return logged(*vm, "do_shutdown_watch_proc: Std_path=."); }, 60s));
  SetServiceState(SERVICE_STOPPED);
  store->write("control/shutdown", "reboot");
  watcher.join();
  EXPECT_EQ(exit_flags(), std::vector<unsigned>{12});
  EXPECT_TRUE(logged(*vm, "do_watch_shutdown: Service not running."));
  EXPECT_TRUE(logged(*vm, "do_watch_shutdown: _exit(1)."));
  EXPECT_EQ(GetServiceState(), DWORD(SERVICE_STOPPED));
}

}  // namespace
