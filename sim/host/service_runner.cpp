/*
 * Applies a service's stored failure actions on the host. failure_actions() decodes the
 * FailureActions registry value, and count_failure() picks the action that answers each failure.
 * The constructor starts the first process and a worker thread. That thread's run() loop waits for
 * each process to end, checks the service's reported state, sleeps the restart delay on the
 * machine clock and starts the next process. mu_ guards processes_, ending_ and done_, and
 * changed_ wakes wait() and sleep_until(). The destructor sets ending_ before joining, so a
 * pending wait or sleep returns instead of restarting.
 */
#include "sim/host/service_runner.h"

#include <winsvc.h>

#include "sim/core/registry_store.h"
#include "sim/host/services.h"

namespace sim::host {
namespace {

// wait_for_end looks at ending_ once per slice of this length, so an ending runner is noticed
// within about 20 ms of real time.
const std::chrono::milliseconds kLook(20);

// Little-endian DWORD at word index i, which is byte offset 4*i; i = 3 reads bytes 12 to 15.
DWORD word_at(const std::vector<uint8_t> &b, size_t i) {
  return DWORD(b[4 * i]) | DWORD(b[4 * i + 1]) << 8 | DWORD(b[4 * i + 2]) << 16 | DWORD(b[4 * i + 3]) << 24;
}

}  // namespace

std::optional<FailureActions> failure_actions(const std::string &dir, const std::string &name) {
  // The value FailureActions: reset period, reboot message, command, count,
  // offset of the actions, then type and delay of each action.
  auto v = reg::get_value(dir, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name, "FailureActions");
  // The five header words take 20 bytes, so shorter data has no count to read.
  if (!v || v->data.size() < 20) return std::nullopt;
  FailureActions fa;
  fa.reset_period_s = word_at(v->data, 0);
  // Word 4, the offset, is not read: the actions are taken from byte 20 on, two words each. With
  // count 2 the data needs 20 + 16 = 36 bytes, and the actions sit at words 5,6 and 7,8.
  DWORD count = word_at(v->data, 3);
  if (count == 0 || v->data.size() < 20 + size_t(count) * 8) return std::nullopt;
  for (DWORD i = 0; i < count; ++i) fa.actions.push_back({word_at(v->data, 5 + 2 * i), word_at(v->data, 6 + 2 * i)});
  return fa;
}

FailureAction count_failure(FailureCount &count, const FailureActions &fa, uint64_t now_ms) {
  // With a reset period of 60 s, a last failure at 10000 ms and now at 75000 ms, the gap is 65000
  // > 60000, so this failure counts as number 1 again.
  if (count.failures > 0 && now_ms - count.last_ms > uint64_t(fa.reset_period_s) * 1000) count.failures = 0;
  ++count.failures;
  count.last_ms = now_ms;
  // failures is at least 1 here, and the index is clamped to the last action. With 3 actions,
  // failure 5 gets actions[2]. failure_actions never gives an empty list.
  return fa.actions[std::min<size_t>(size_t(count.failures), fa.actions.size()) - 1];
}

ServiceRunner::ServiceRunner(const std::string &dir, const std::string &name) : dir_(dir), name_(name) {
  auto first = start_service(dir_, name_);
  // Without a first process no thread runs and done_ stays empty, so wait() always times out.
  if (!first) return;
  started_ = true;
  processes_.push_back(std::move(first));
  // The thread starts only once processes_ holds a process, because wait_for_end reads
  // processes_.back().
  thread_ = std::thread([this] { run(); });
}

ServiceRunner::~ServiceRunner() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ending_ = true;
  }
  changed_.notify_all();
  // Joining before processes_ is cleared keeps the Program that wait_for_end points at alive.
  if (thread_.joinable()) thread_.join();
  // The processes' holders end what still runs.
  processes_.clear();
}

int ServiceRunner::pid() {
  std::lock_guard<std::mutex> g(mu_);
  return processes_.empty() ? -1 : processes_.back()->pid();
}

int ServiceRunner::starts() {
  std::lock_guard<std::mutex> g(mu_);
  return int(processes_.size());
}

std::optional<int> ServiceRunner::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  changed_.wait_for(lk, timeout, [this] { return done_.has_value(); });
  return done_;
}

std::string ServiceRunner::output() {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (auto &p : processes_) out += p->output();
  return out;
}

std::optional<int> ServiceRunner::wait_for_end() {
  Program *current;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The pointer stays valid outside the lock: only run(), on this same thread, adds to
    // processes_, and nothing is removed before the join.
    current = processes_.back().get();
  }
  for (;;) {
    if (auto code = current->wait(kLook)) return code;
    std::lock_guard<std::mutex> g(mu_);
    if (ending_) return std::nullopt;
  }
}

bool ServiceRunner::sleep_until(uint64_t until_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (ending_) return false;
    // The remaining machine time is turned into real time plus 1 ns, so the wait is never zero.
    // The loop checks the clock again after each wake.
    uint64_t now = virtual_ms(dir_);
    if (now >= until_ms) return true;
    changed_.wait_for(lk, std::chrono::nanoseconds(real_ns_for(dir_, until_ms - now) + 1));
  }
}

void ServiceRunner::run() {
  FailureCount count;
  for (;;) {
    std::optional<int> code = wait_for_end();
    if (!code) return;
    std::optional<FailureAction> action;
    // A service that reported itself stopped ended as it should.
    if (service_state(dir_, name_) != std::optional<DWORD>(SERVICE_STOPPED))
      if (auto fa = failure_actions(dir_, name_)) action = count_failure(count, *fa, virtual_ms(dir_));
    if (action && action->type == SC_ACTION_RESTART && sleep_until(virtual_ms(dir_) + action->delay_ms)) {
      append_record(dir_, "services", {{"op", "restart"},
                                       {"name", name_},
                                       {"failure", count.failures},
                                       {"delay_ms", action->delay_ms}});
      // If the restart fails, control falls through and done_ takes the previous process's exit
      // code.
      if (auto next = start_service(dir_, name_)) {
        std::lock_guard<std::mutex> g(mu_);
        processes_.push_back(std::move(next));
        continue;
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    // While ending, done_ stays empty, so wait() reports no exit code.
    if (!ending_) done_ = *code;
    changed_.notify_all();
    return;
  }
}

}  // namespace sim::host
