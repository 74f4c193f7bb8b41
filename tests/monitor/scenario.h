// The real guestwatch on a simulated machine, with the test as the host.
#pragma once
#include <algorithm>
#include <chrono>
#include <memory>

#include "monitor_fixture.h"

namespace monitor_test {

using namespace std::chrono_literals;

class Scenario : public ::testing::Test {
 protected:
  void TearDown() override {
    programs.clear();
    store.reset();
  }
  // Creates the machine and starts serving its store.
  void boot(const sim::json &overrides = sim::json::object()) {
    vm = std::make_unique<sim::host::TempMachine>(machine(overrides));
    store = std::make_unique<sim::xen::XenStore>(vm->dir());
  }
  sim::host::Program &run(const std::vector<std::string> &args, const std::string &winpath = kProgramPath,
                          const std::vector<std::pair<std::string, std::string>> &env = {}) {
    sim::host::Program::Options opts;
    opts.windows_path = winpath;
    opts.env = env;
    programs.push_back(std::make_unique<sim::host::Program>(vm->dir(), sim::host::native_program("guestwatch"), args,
                                                            opts));
    return *programs.back();
  }
  // Waits until the running flags are written (about 5 s of machine time).
  bool wait_running() { return store->wait_for("control/zyr/monitor-service-flag", "true", 60s); }
  // Waits until the key took `value` as its value number `from` or later: a
  // value that a busy machine replaced at once still counts.
  bool wait_key(const std::string &path, const std::string &value, size_t from = 0) {
    auto taken = [&] {
      auto v = values(path);
      return std::find(v.begin() + std::min(from, v.size()), v.end(), value) != v.end();
    };
    return store->wait_until(taken, 60s) || taken();
  }
  bool wait_logged(const std::string &entry) {
    return store->wait_until([&] { return logged(*vm, entry); }, 60s) || logged(*vm, entry);
  }
  std::vector<std::string> values(const std::string &path) { return values_of(*store, path); }

  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  std::vector<std::unique_ptr<sim::host::Program>> programs;
};

}  // namespace monitor_test
