// The reports in-process on a machine of their own, with the test as the host.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "monitor/reports/build_differences.h"
#include "monitor/service/monitor_state.h"
#include "monitor_fixture.h"
#include "xenstore/xenbus.h"

namespace monitor_test {

class ReportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    store.reset();
    g_reportBuild = &kCurrentBuild;
  }
  // A fresh machine (a test may boot several); the monitor's switches cleared.
  void boot(const sim::json &overrides) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    store.reset();
    vm = std::make_unique<sim::host::TempMachine>(machine(overrides));
    vm->enter();
    store = std::make_unique<sim::xen::XenStore>(vm->dir());
    h = open_xenbus_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteShared(&g_exinfo, 0);
  }
  // Changes the running machine's description, as a hot-plug would.
  void describe(const sim::json &patch) {
    sim::json d = sim::description(vm->dir());
    d.merge_patch(patch);
    sim::write_json(vm->dir() + "/description.json", d);
  }
  std::string key(const std::string &path) { return store->read(path).value_or("<missing>"); }

  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  xenbus_handle h = INVALID_HANDLE_VALUE;
};

}  // namespace monitor_test
