// The service GuestWatch under the simulated service control manager:
// install, start, controls, recovery, uninstall.
#include <winsvc.h>

#include "scenario.h"
#include "sim/host/service_runner.h"
#include "sim/host/services.h"

using namespace monitor_test;
namespace reg = sim::reg;

namespace {

const char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\GuestWatch";
// Install writes BreakPointDelay under this key, and uninstall removes it.
const char kWatchdogKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Watchdog\\Display";

class Service : public Scenario {
 protected:
  // Runs the program with -i and requires exit code 0 and the install message on its console.
  void install() {
    auto &p = run({"-i"});
    ASSERT_EQ(p.wait(60s), 0);
    ASSERT_NE(p.output().find("Service installed\n"), std::string::npos) << p.output();
  }
  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<sim::host::Program> start() {
    auto p = sim::host::start_service(vm->dir(), "GuestWatch");
    EXPECT_TRUE(p);
    EXPECT_TRUE(wait_running());
    return p;
  }
  // One of the three builds, by its native program's name.
  sim::host::Program &run_build(const char *program, int bits, const std::vector<std::string> &args) {
    sim::host::Program::Options opts;
    opts.windows_path = kProgramPath;
    opts.bits = bits;
    // The program is kept in `programs`, so TearDown, or a test's own programs.clear(), ends it
    // along with the rest.
    programs.push_back(
        std::make_unique<sim::host::Program>(vm->dir(), sim::host::native_program(program), args, opts));
    return *programs.back();
  }
  std::vector<sim::json> service_records(const char *op) {
    std::vector<sim::json> out;
    for (auto &r : vm->records("services"))
      if (r["op"] == op) out.push_back(r);
    return out;
  }
};

// What install stores as the service's recovery: a reset period of a day,
// no reboot message or command, and three actions (from byte 20), each a
// restart 10 s after the failure.
const std::vector<uint8_t> kRecovery = {
    0x80, 0x51, 0x01, 0x00,  // 86400 s
    0, 0, 0, 0,              // reboot message
    0, 0, 0, 0,              // command
    3, 0, 0, 0,              // actions
    20, 0, 0, 0,             // where they are
    1, 0, 0, 0, 0x10, 0x27, 0, 0,  // SC_ACTION_RESTART, 10000 ms
    1, 0, 0, 0, 0x10, 0x27, 0, 0,
    1, 0, 0, 0, 0x10, 0x27, 0, 0,
};

TEST_F(Service, InstallWritesTheServiceAndTheWatchdog) {
  boot();
  install();
  EXPECT_EQ(reg::get_sz(vm->dir(), kServiceKey, "ImagePath"), "\"" + std::string(kProgramPath) + "\" -s");
  EXPECT_EQ(reg::get_sz(vm->dir(), kServiceKey, "DisplayName"), "Quarnex ZYR Monitor Tools");
  auto type = reg::get_value(vm->dir(), kServiceKey, "Type"), start = reg::get_value(vm->dir(), kServiceKey, "Start"),
       errors = reg::get_value(vm->dir(), kServiceKey, "ErrorControl");
  // Only the first byte of each DWORD is compared; all three constants fit in one byte.
  EXPECT_EQ(type->data[0], SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(start->data[0], SERVICE_AUTO_START);
  EXPECT_EQ(errors->data[0], SERVICE_ERROR_NORMAL);
  auto description = reg::get_value(vm->dir(), kServiceKey, "Description");
  ASSERT_TRUE(description);
  EXPECT_EQ(description->data.size(), 49u * 2);  // 49 characters, no NUL
  EXPECT_EQ(reg::get_sz(vm->dir(), kServiceKey, "Description"), "Monitors and provides various metrics to XenStore");
  auto delay = reg::get_value(vm->dir(), kWatchdogKey, "BreakPointDelay");
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->type, DWORD(REG_DWORD));
  // 100 as a little-endian REG_DWORD.
  EXPECT_EQ(delay->data, (std::vector<uint8_t>{100, 0, 0, 0}));

  // A second install finds the service already there. It still ends with 0 and prints the
  // CreateService error.
  auto &again = run({"-i"});
  EXPECT_EQ(again.wait(60s), 0);
  EXPECT_NE(again.output().find("CreateService failed (1073)\n"), std::string::npos);
  // The recovery is set only with the service it belongs to.
  EXPECT_EQ(service_records("failure_actions").size(), 1u);
}

// Each build runs with and without a refused ChangeServiceConfig2. Install must report success
// either way, and only the refused runs may lack FailureActions.
TEST_F(Service, InstallSetsTheRecoveryInEveryBuild) {
  struct Case {
    const char *program;
    int bits;
    bool refused;  // ChangeServiceConfig2 fails with ERROR_ACCESS_DENIED
  } cases[] = {
      {"guestwatch", 64, false}, {"guestwatch_server2003", 64, false}, {"guestwatch_w2k", 32, false},
      {"guestwatch", 64, true},  {"guestwatch_server2003", 64, true},  {"guestwatch_w2k", 32, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.refused ? ", refused" : ""));
    boot();
    if (c.refused) vm->fault("scm.change_config2", {0, -1, ERROR_ACCESS_DENIED});
    auto &p = run_build(c.program, c.bits, {"-i"});
    ASSERT_EQ(p.wait(60s), 0);
    // The install goes on either way.
    EXPECT_NE(p.output().find("Service installed\n"), std::string::npos) << p.output();
    EXPECT_EQ(reg::get_sz(vm->dir(), kServiceKey, "Description"), "Monitors and provides various metrics to XenStore");
    auto recovery = reg::get_value(vm->dir(), kServiceKey, "FailureActions");
    if (!c.refused) {
      ASSERT_TRUE(recovery);
      EXPECT_EQ(recovery->type, DWORD(REG_BINARY));
      EXPECT_EQ(recovery->data, kRecovery);
      continue;
    }
    EXPECT_FALSE(recovery);
    // Through the build's own logger: the Windows 2000 build's is its console.
    if (std::string(c.program) == "guestwatch_w2k")
      EXPECT_NE(p.output().find("ChangeServiceConfig2 failed (5)\n"), std::string::npos) << p.output();
    else
      EXPECT_TRUE(logged(*vm, "SetServiceRecovery: ChangeServiceConfig2 failed (5)"));
    // Ends this case's program before the next boot replaces the machine.
    programs.clear();
  }
}

// The console's error numbers: the Windows 2000 build prints them signed, so
// an error code with the top bit set comes out negative there.
TEST_F(Service, ConsoleErrorNumbersOfEachBuild) {
  // 0x80000005 is 2147483653 as an unsigned DWORD, and 2147483653 − 2^32 = −2147483643 as a signed
  // int. These are the two forms the cases expect.
  const DWORD kCode = 0x80000005;
  struct Case {
    const char *program;
    int bits;
    const char *point;
    const char *option;
    const char *expected;
  } cases[] = {
      {"guestwatch", 64, "scm.open", "-i", "OpenSCManager failed (2147483653)\n"},
      {"guestwatch_w2k", 32, "scm.open", "-i", "OpenSCManager failed (-2147483643)\n"},
      {"guestwatch", 64, "scm.create", "-i", "CreateService failed (2147483653)\n"},
      {"guestwatch_w2k", 32, "scm.create", "-i", "CreateService failed (-2147483643)\n"},
      {"guestwatch_server2003", 64, "scm.open_service", "-o", "OpenService failed (2147483653)\n"},
      {"guestwatch_w2k", 32, "scm.open_service", "-o", "OpenService failed (-2147483643)\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.point);
    boot();
    // Only the named point fails, so the cases with -o still get past the manager's open before
    // OpenService fails.
    vm->fault(c.point, {0, -1, kCode});
    auto &p = run_build(c.program, c.bits, {c.option});
    ASSERT_EQ(p.wait(60s), 0);
    EXPECT_NE(p.output().find(c.expected), std::string::npos) << p.output();
    programs.clear();
  }
}

// The monitor ends itself when its store goes away; the service control
// manager starts it again, and each start writes the running flags.
TEST_F(Service, RestartedWhenItsStoreGoesAway) {
  boot();
  install();
  sim::host::ServiceRunner gw(vm->dir(), "GuestWatch");
  ASSERT_TRUE(gw.started());
  ASSERT_TRUE(wait_running());
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    // Counts the values seen so far, so wait_key only accepts a "true" written after this restart
    // and ignores the earlier one.
    size_t flags = values("control/zyr/monitor-service-flag").size();
    store->disconnect_all();
    // starts() counts the first start too, so restart n is seen once the count reaches n + 1.
    ASSERT_TRUE(store->wait_until([&] { return gw.starts() == restart + 1; }, 60s));
    EXPECT_TRUE(wait_key("control/zyr/monitor-service-flag", "true", flags));
  }
  auto restarts = service_records("restart");
  ASSERT_EQ(restarts.size(), 2u);
  for (size_t i = 0; i < restarts.size(); ++i) {
    EXPECT_EQ(restarts[i]["name"], "GuestWatch");
    // The failure counts are 1 and 2, each with the 10000 ms delay that kRecovery gives every
    // action.
    EXPECT_EQ(restarts[i]["failure"], i + 1);
    EXPECT_EQ(restarts[i]["delay_ms"], 10000);
  }
}

// A service that reports itself stopped ended as it should.
TEST_F(Service, StopOrShutdownIsNotRestarted) {
  for (DWORD control : {DWORD(SERVICE_CONTROL_STOP), DWORD(SERVICE_CONTROL_SHUTDOWN)}) {
    SCOPED_TRACE(control);
    boot();
    install();
    sim::host::ServiceRunner gw(vm->dir(), "GuestWatch");
    ASSERT_TRUE(gw.started());
    ASSERT_TRUE(wait_running());
    ASSERT_TRUE(sim::host::send_service_control(vm->dir(), "GuestWatch", control));
    EXPECT_EQ(gw.wait(60s), 0);
    // One start and no restart record: a service that reports itself stopped does not go through
    // recovery.
    EXPECT_EQ(gw.starts(), 1);
    EXPECT_TRUE(service_records("restart").empty());
    programs.clear();
  }
}

TEST_F(Service, ShutdownControlTellsTheHost) {
  boot();
  install();
  auto gw = start();
  EXPECT_EQ(sim::host::service_state(vm->dir(), "GuestWatch"), DWORD(SERVICE_RUNNING));
  ASSERT_TRUE(sim::host::send_service_control(vm->dir(), "GuestWatch", SERVICE_CONTROL_SHUTDOWN));
  EXPECT_EQ(gw->wait(60s), 0);
  EXPECT_EQ(sim::host::service_state(vm->dir(), "GuestWatch"), DWORD(SERVICE_STOPPED));
  // Shutdown writes "false" to the running flag, whereas a stop, tested next, leaves it "true".
  EXPECT_EQ(store->read("control/zyr/monitor-service-flag"), "false");
  // The state was already stopped when the flag was written.
  auto status = vm->records("service_status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back()["state"], SERVICE_STOPPED);
  EXPECT_EQ(status.back()["controls"], SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(status.back()["type"], 0x30);
}

TEST_F(Service, StopControlWritesNothing) {
  boot();
  install();
  auto gw = start();
  ASSERT_TRUE(sim::host::send_service_control(vm->dir(), "GuestWatch", SERVICE_CONTROL_STOP));
  EXPECT_EQ(gw->wait(60s), 0);
  EXPECT_EQ(sim::host::service_state(vm->dir(), "GuestWatch"), DWORD(SERVICE_STOPPED));
  EXPECT_EQ(store->read("control/zyr/monitor-service-flag"), "true");
}

TEST_F(Service, UninstallEndsTheRunningMonitorNotItself) {
  // The process list comes in pid_desc order. The uninstaller must still end only the running
  // monitor, which exits with 1, while the uninstaller itself exits with 0.
  boot({{"process_list_order", "pid_desc"}});
  install();
  auto gw = start();
  auto &u = run({"-u"});
  EXPECT_EQ(u.wait(60s), 0);
  EXPECT_NE(u.output().find("Service removed\n"), std::string::npos) << u.output();
  EXPECT_EQ(gw->wait(60s), 1);
  EXPECT_FALSE(reg::key_exists(vm->dir(), kServiceKey));
  EXPECT_FALSE(reg::get_value(vm->dir(), kWatchdogKey, "BreakPointDelay"));
  EXPECT_EQ(store->read("control/zyr/monitor-service-flag"), "false");
  auto enabled = vm->records("privileges");
  ASSERT_FALSE(enabled.empty());
  // The last privilege record names SeDebugPrivilege.
  EXPECT_EQ(enabled.back()["name"], "SeDebugPrivilege");

  // Removing again: the service is gone.
  auto &o = run({"-o"});
  EXPECT_EQ(o.wait(60s), 0);
  EXPECT_NE(o.output().find("OpenService failed (1060)\n"), std::string::npos) << o.output();
}

TEST_F(Service, UninstallWithoutDebugPrivilegeLeavesTheMonitor) {
  // The token holds only SeShutdownPrivilege, so enabling SeDebugPrivilege fails. Uninstall still
  // ends with 0 and leaves the monitor running.
  boot({{"privileges", {"SeShutdownPrivilege"}}});
  install();
  auto gw = start();
  auto &u = run({"-u"});
  EXPECT_EQ(u.wait(60s), 0);
  EXPECT_NE(u.output().find("adjusttokenprivileges failed: 1300\n"), std::string::npos) << u.output();
  EXPECT_TRUE(gw->running());
}

TEST_F(Service, ConsoleRunOfTheServiceOption) {
  boot();
  // Not started by the service control manager: the dispatcher cannot connect.
  auto &s = run({"-s"});
  EXPECT_EQ(s.wait(60s), 0);
  // No service status was ever reported, and the run still ends with 0.
  EXPECT_TRUE(vm->records("service_status").empty());
}

}  // namespace
