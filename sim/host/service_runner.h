// The service control manager's recovery, on the host's side: one installed
// service run as the service control manager runs it. When the service's
// process ends without the service having reported SERVICE_STOPPED, the
// failure actions that ChangeServiceConfig2A stored apply: a restart after
// the action's delay on the machine clock, the last action for every later
// failure, the failure count started again once the reset period passed
// without a failure. Each restart is a "services" record {"op": "restart"}
// with the failure's number and the delay.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/machine.h"

namespace sim::host {

// One failure action of a service: SC_ACTION's type and delay.
struct FailureAction {
  DWORD type;
  DWORD delay_ms;
};
struct FailureActions {
  DWORD reset_period_s = 0;
  std::vector<FailureAction> actions;
};
// The failure actions stored for service `name`; none without any.
std::optional<FailureActions> failure_actions(const std::string &dir, const std::string &name);

// The failures of one service since its count last started again.
struct FailureCount {
  int failures = 0;
  uint64_t last_ms = 0;  // machine time of the last failure
};
// Counts a failure at `now_ms` (one more, or the first again once the reset
// period passed since the last one) and gives the action that answers it: the
// failure's own, or the last one for every later failure.
FailureAction count_failure(FailureCount &count, const FailureActions &fa, uint64_t now_ms);

class ServiceRunner {
 public:
  // Starts the service as start_service does; started() says whether it did.
  ServiceRunner(const std::string &dir, const std::string &name);
  // Ends the running process; no restart follows.
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner &) = delete;
  ServiceRunner &operator=(const ServiceRunner &) = delete;

  bool started() const { return started_; }
  // The service's current process id, and how many processes were started.
  int pid();
  int starts();
  // The exit code of the last process once the runner is done (the service
  // stopped, or its process ended with no restart to follow) within
  // `timeout` (real time).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // What every process of the service wrote, in order.
  std::string output();

 private:
  void run();
  // Waits until the last process ended or the runner is ended: its exit code.
  std::optional<int> wait_for_end();
  // Sleeps until the machine clock reached `until_ms`: false when ended first.
  bool sleep_until(uint64_t until_ms);

  const std::string dir_, name_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::optional<int> done_;  // the exit code once nothing more follows
  std::vector<std::unique_ptr<Program>> processes_;
  std::thread thread_;
};

}  // namespace sim::host
