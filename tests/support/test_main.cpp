// The test programs' main: GoogleTest, and then the sanitizer reports of the
// simulated machines' processes, which fail the run like a failed assertion.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/host/machine.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  auto reports = sim::host::take_sanitizer_reports();
  for (auto &r : reports) fprintf(stderr, "%s\n", r.c_str());
  if (!reports.empty()) {
    fprintf(stderr, "FAILED: %zu sanitizer report(s) from processes of the simulated machines\n", reports.size());
    rc = 1;
  }
  return rc;
}
