// The host's command connection to a simulated VM's process (the driver's
// VM program): one text command, one JSON answer, over the machine's
// vmhost.sock.
#pragma once
#include <chrono>
#include <string>

#include "sim/core/sim_core.h"

namespace sim::host {

class VmControl {
 public:
  VmControl() = default;
  ~VmControl() { close(); }
  VmControl(const VmControl &) = delete;
  VmControl &operator=(const VmControl &) = delete;

  // Connects to the VM process of machine `dir`, trying again until `limit`
  // (real time) has passed: false when it never answered.
  bool connect(const std::string &dir, std::chrono::milliseconds limit);
  bool connected() const { return fd_ >= 0; }
  // The VM's answer to `command` as JSON; null without a connection or an
  // answer. raw() gives the answer's text.
  json cmd(const std::string &command);
  std::string raw(const std::string &command);
  // Asks the VM process to end, and closes the connection.
  void quit();
  void close();

 private:
  int fd_ = -1;
};

}  // namespace sim::host
