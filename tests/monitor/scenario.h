// The real guestwatch on a simulated machine, with the test as the host.
#pragma once
#include <algorithm>
#include <chrono>
#include <memory>

#include "monitor_fixture.h"
#include "tray_program.h"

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
  // The tray program's side of the idle report and of a hibernation the
  // user lets go ahead, against a running monitor: idle seconds climb in
  // steps of 5 until the user is active again; the monitor answers the
  // host's request with "hibernate_ready" and agrees once the tray says
  // "hibernate_start".
  void tray_agrees_to_hibernate() {
    vm->enter();
    TrayProgram idle, hib;
    ASSERT_TRUE(store->wait_until([&] { return idle.open_idle(); }, 60s));
    ASSERT_TRUE(store->wait_until([&] { return hib.open_hibernation(); }, 60s));
    ASSERT_TRUE(wait_key("control/zyr/hibernate/idletime", "10"));
    idle.write("active");
    ASSERT_TRUE(wait_key("control/zyr/hibernate/idletime", "0"));
    EXPECT_EQ(idle.text(), "");
    store->write("control/zyr/hibernate_flag", "1");
    ASSERT_TRUE(store->wait_until([&] { return hib.text() == "hibernate_ready"; }, 60s));
    hib.write("hibernate_start");
    ASSERT_TRUE(wait_key("control/choose_flag", "1"));
    EXPECT_EQ(hib.text(), "hibernate_init");
  }

  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  std::vector<std::unique_ptr<sim::host::Program>> programs;
};

}  // namespace monitor_test
