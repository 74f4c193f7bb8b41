/*
 * Records the client's error and debug messages in one shared log. Each message is formatted into
 * a 512-byte buffer, so longer text is cut, and is appended under the log's mutex.
 */
#include "hooks.h"

#include <cstdarg>
#include <cstdio>

HookLog &hook_log() {
  static HookLog l;
  return l;
}

void xb_log_error(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(hook_log().mu);
  hook_log().errors.push_back(buf);
}

void WriteDebugLog(const char *function, int, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(hook_log().mu);
  hook_log().debug.push_back(std::string(function) + ": " + buf);
}
