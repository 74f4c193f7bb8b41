// The service control manager's count of a service's failures: which of its
// failure actions answers each failure.
#include <gtest/gtest.h>
#include <winsvc.h>

#include "sim/host/service_runner.h"

namespace {

TEST(ServiceRecovery, LastActionRepeatsAndTheCountStartsAgainAfterTheResetPeriod) {
  // The cases show a reset period of 60 s: a gap of 60 000 ms keeps counting, while 60 001 ms
  // starts again at 1. Failures past the third reuse the last action.
  const sim::host::FailureActions fa = {60, {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 2000}, {SC_ACTION_NONE, 3000}}};
  struct Case {
    const char *name;
    uint64_t at_ms;
    int failure;
    DWORD type, delay_ms;
  } cases[] = {
      {"first failure", 5000, 1, SC_ACTION_RESTART, 1000},
      {"second", 10000, 2, SC_ACTION_RESTART, 2000},
      {"third", 20000, 3, SC_ACTION_NONE, 3000},
      {"fourth: the last action again", 30000, 4, SC_ACTION_NONE, 3000},
      {"exactly the reset period later", 90000, 5, SC_ACTION_NONE, 3000},
      {"more than the reset period later", 150001, 1, SC_ACTION_RESTART, 1000},
      {"then counted on", 150002, 2, SC_ACTION_RESTART, 2000},
  };
  // count carries the number of failures and the time of the last one from case to case, so each
  // case depends on those before it.
  sim::host::FailureCount count;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::FailureAction a = sim::host::count_failure(count, fa, c.at_ms);
    EXPECT_EQ(count.failures, c.failure);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.delay_ms, c.delay_ms);
  }
}

}  // namespace
