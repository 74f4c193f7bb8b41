// The service GuestWatch under the simulated service control manager:
// install, start, controls, uninstall.
#include <winsvc.h>

#include "scenario.h"
#include "sim/host/services.h"

using namespace monitor_test;
namespace reg = sim::reg;

namespace {

const char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\GuestWatch";
const char kWatchdogKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Watchdog\\Display";

class Service : public Scenario {
 protected:
  void install() {
    auto &p = run({"-i"});
    ASSERT_EQ(p.wait(60s), 0);
    ASSERT_NE(p.output().find("Service installed\n"), std::string::npos) << p.output();
  }
  std::unique_ptr<sim::host::Program> start() {
    auto p = sim::host::start_service(vm->dir(), "GuestWatch");
    EXPECT_TRUE(p);
    EXPECT_TRUE(wait_running());
    return p;
  }
};

TEST_F(Service, InstallWritesTheServiceAndTheWatchdog) {
  boot();
  install();
  EXPECT_EQ(reg::get_sz(vm->dir(), kServiceKey, "ImagePath"), "\"" + std::string(kProgramPath) + "\" -s");
  EXPECT_EQ(reg::get_sz(vm->dir(), kServiceKey, "DisplayName"), "Quarnex ZYR Monitor Tools");
  auto type = reg::get_value(vm->dir(), kServiceKey, "Type"), start = reg::get_value(vm->dir(), kServiceKey, "Start"),
       errors = reg::get_value(vm->dir(), kServiceKey, "ErrorControl");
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
  EXPECT_EQ(delay->data, (std::vector<uint8_t>{100, 0, 0, 0}));

  auto &again = run({"-i"});
  EXPECT_EQ(again.wait(60s), 0);
  EXPECT_NE(again.output().find("CreateService failed (1073)\n"), std::string::npos);
}

TEST_F(Service, ShutdownControlTellsTheHost) {
  boot();
  install();
  auto gw = start();
  EXPECT_EQ(sim::host::service_state(vm->dir(), "GuestWatch"), DWORD(SERVICE_RUNNING));
  ASSERT_TRUE(sim::host::send_service_control(vm->dir(), "GuestWatch", SERVICE_CONTROL_SHUTDOWN));
  EXPECT_EQ(gw->wait(60s), 0);
  EXPECT_EQ(sim::host::service_state(vm->dir(), "GuestWatch"), DWORD(SERVICE_STOPPED));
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
  EXPECT_EQ(enabled.back()["name"], "SeDebugPrivilege");

  // Removing again: the service is gone.
  auto &o = run({"-o"});
  EXPECT_EQ(o.wait(60s), 0);
  EXPECT_NE(o.output().find("OpenService failed (1060)\n"), std::string::npos) << o.output();
}

TEST_F(Service, UninstallWithoutDebugPrivilegeLeavesTheMonitor) {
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
  EXPECT_TRUE(vm->records("service_status").empty());
}

}  // namespace
