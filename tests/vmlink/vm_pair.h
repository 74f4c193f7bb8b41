// Two simulated VMs, one process each (the driver's VM program), sharing
// the device's memory, and applications of the library started in them.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"
#include "sim/host/vm_control.h"
#include "sim/xen/shm_device.h"

namespace vmlink_test {

using namespace std::chrono_literals;

// Waits (real time, generously: a hang guard only) until pred holds.
inline bool eventually(const std::function<bool()> &pred, std::chrono::seconds limit = 120s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Vm {
 public:
  // A slowed clock keeps the heartbeat from giving up a peer that a loaded
  // machine starves for a moment.
  Vm() : machine(sim::json{{"time_scale", 10.0}}) {}
  bool launch() {
    program = std::make_unique<sim::host::Program>(machine.dir(), sim::host::native_program("vmbridge_vm"),
                                                   std::vector<std::string>{}, sim::host::Program::Options{});
    return control_.connect(machine.dir(), 120s);
  }
  sim::json cmd(const std::string &c) { return control_.cmd(c); }
  bool ready() {
    return eventually([&] {
      sim::json s = cmd("state");
      return s.is_object() && s.value("ready", 0) == 1;
    });
  }
  void quit() {
    if (!control_.connected()) return;
    control_.quit();
    program->wait(60s);
  }
  // An application of this VM running the library's steps in `args`.
  std::unique_ptr<sim::host::Program> app(const std::string &program_name, const std::vector<std::string> &args) {
    return std::make_unique<sim::host::Program>(machine.dir(), sim::host::native_program(program_name), args,
                                                sim::host::Program::Options{});
  }
  sim::host::TempMachine machine;
  std::unique_ptr<sim::host::Program> program;

 private:
  sim::host::VmControl control_;
};

// A GSD VM (domain 3) and an appvm (domain 7) with their channel ready.
// Pools of 32 MiB hold four of the driver's largest blocks.
class VmPair {
 public:
  VmPair() {
    sim::xen::ShmPairConfig c;
    c.bar4_len = c.bar5_len = 0x2000000;
    shm = std::make_unique<sim::xen::ShmPair>(gsd.machine.dir() + "/pair", c);
    shm->attach_pair(gsd.machine.dir(), 3, app.machine.dir(), 7);
    for (Vm *v : {&gsd, &app}) {
      sim::reg::create_key(v->machine.dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vmbridge\\Parameters");
    }
  }
  ~VmPair() {
    app.quit();
    gsd.quit();
  }
  // Both VMs started and their channel ready.
  bool start() {
    if (!gsd.launch() || !app.launch()) return false;
    if (gsd.cmd("start")["status"] != "0x00000000" || app.cmd("start")["status"] != "0x00000000") return false;
    return gsd.ready() && app.ready();
  }
  Vm gsd, app;
  std::unique_ptr<sim::xen::ShmPair> shm;
};

}  // namespace vmlink_test
