// The monitor's functions called in the test's own process: a simulated
// machine, its store, and one connection of the test's.
#pragma once
#include <windows.h>

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "monitor/reports/build_differences.h"
#include "monitor_fixture.h"
#include "xenstore/xenbus.h"

namespace monitor_test {

class InProcess : public ::testing::Test {
 protected:
  // The build table is this program's own again after every test.
  void TearDown() override {
    close();
    g_reportBuild = &kCurrentBuild;
  }
  // A fresh machine from machine(overrides); a test may boot one after another.
  void boot(const sim::json &overrides = sim::json::object()) {
    close();
    vm = std::make_unique<sim::host::TempMachine>(machine(overrides));
    vm->enter();
    store = std::make_unique<sim::xen::XenStore>(vm->dir());
    h = open_xenbus_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  // Closes the test's connection and stops serving the store.
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    store.reset();
  }
  // Changes the running machine's description, as a hot-plug would.
  void describe(const sim::json &patch) {
    sim::json d = sim::description(vm->dir());
    d.merge_patch(patch);
    sim::write_json(vm->dir() + "/description.json", d);
  }
  std::string key(const std::string &path) { return store->read(path).value_or("<missing>"); }
  size_t count_logged(const std::string &entry) {
    size_t n = 0;
    for (auto &m : log_messages(*vm)) n += m == entry;
    return n;
  }

  // EXPECT_ENDS_PRINTING's process: its console goes where the death test
  // reads it.
  void end_on_the_test_machine(const std::function<void()> &body) {
    std::string machine = getenv("MONITOR_TEST_MACHINE");
    close();
    vm.reset();
    setenv("SIM_MACHINE", machine.c_str(), 1);
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    body();
  }

  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  xenbus_handle h = INVALID_HANDLE_VALUE;
};

// Runs `body`, which ends the process, in a process of its own on the test's
// machine (the test runs again up to here there, on a machine of its own,
// which it drops): it must end with exit code 1 having printed exactly
// `printed` on its console.
#define EXPECT_ENDS_PRINTING(body, printed)                                                                     \
  do {                                                                                                          \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                             \
    if (!::testing::internal::InDeathTestChild()) setenv("MONITOR_TEST_MACHINE", vm->dir().c_str(), 1);         \
    EXPECT_EXIT(end_on_the_test_machine(body), ::testing::ExitedWithCode(1), "^" + std::string(printed) + "$"); \
  } while (0)

}  // namespace monitor_test
