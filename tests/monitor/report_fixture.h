// The reports in-process on a machine of their own, with the test as the host.
#pragma once
#include <windows.h>

#include "in_process.h"
#include "monitor/base/monitor_state.h"

namespace monitor_test {

class ReportTest : public InProcess {
 protected:
  // A fresh machine (a test may boot several); the monitor's switches cleared.
  void boot(const sim::json &overrides) {
    InProcess::boot(overrides);
    WriteShared(&g_exinfo, 0);
  }
};

}  // namespace monitor_test
