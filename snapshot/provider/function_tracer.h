// Scope tracer of the provider's methods: "Entering: %ls" and "Exiting: %ls"
// to the debugger.
#pragma once
#include <windows.h>

#include "common/event_log/event_log.h"

class CFunctionTracer {
 public:
  explicit CFunctionTracer(const WCHAR *name) : name_(name) { DebugPrint(L"Entering: %ls\n", name_); }
  ~CFunctionTracer() { DebugPrint(L"Exiting: %ls\n", name_); }

 private:
  const WCHAR *name_;
};
