// The loggers a program supplies to the XenStore client, recorded for tests.
#pragma once
#include <mutex>
#include <string>
#include <vector>

struct HookLog {
  std::mutex mu;
  std::vector<std::string> errors;  // xb_log_error
  std::vector<std::string> debug;   // WriteDebugLog: "function: text"
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    errors.clear();
    debug.clear();
  }
};
HookLog &hook_log();
