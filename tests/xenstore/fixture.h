// A machine with its store, entered by the test process so that the client
// runs in-process as a guest program would.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "hooks.h"
#include "sim/host/machine.h"
#include "sim/xen/xenstored.h"
#include "xenstore/xenbus.h"

class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(const sim::json &desc = sim::json{{"time_scale", 50}}) : vm(desc) {}
  void SetUp() override {
    vm.enter();
    store = std::make_unique<sim::xen::XenStore>(vm.dir());
    hook_log().clear();
    sim::clear_sleep_trace();
  }
  void TearDown() override { store.reset(); }

  // Requests that reached the store.
  size_t requests() { return store->requests().size(); }

  sim::host::TempMachine vm;
  std::unique_ptr<sim::xen::XenStore> store;
};

// A connection closed at the end of the scope.
struct Conn {
  xenbus_handle h = open_xenbus_device();
  ~Conn() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

inline std::string take(char *s) {
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}
