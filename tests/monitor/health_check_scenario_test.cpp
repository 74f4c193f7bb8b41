// The real monitor serving health-check requests.
#include "scenario.h"

using namespace monitor_test;

namespace {

class Inspection : public Scenario {};

TEST_F(Inspection, CheckAndRepairRequests) {
  boot({{"processes", sim::json::array()}});
  run({"-d"});
  ASSERT_TRUE(wait_running());
  // Requests are compared whole and case-sensitively.
  store->write("control/zyr/upgrade/inspection", "Check");
  store->write("control/zyr/upgrade/inspection", "check");
  ASSERT_TRUE(store->wait_until([&] { return !values("control/zyr/upgrade/inspect-result").empty(); }, 60s));
  store->write("control/zyr/upgrade/inspection", "repair");
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/upgrade/inspect-result").size() >= 2; }, 60s));
  auto results = values("control/zyr/upgrade/inspect-result");
  ASSERT_EQ(results.size(), 2u);
  // A bare machine: no tray program (and none to start), no upgrade service,
  // no emulated drive, no install folder contents, no system PATH.
  EXPECT_EQ(results[0].substr(0, 2), "1:");
  EXPECT_EQ(std::count(results[0].begin(), results[0].end(), ':'), 10);
  EXPECT_EQ(results[1].substr(0, 2), "1:");
  EXPECT_TRUE(logged(*vm, "do_heathcheck: Enter do_heathcheck."));
  // The monitor never clears the request.
  EXPECT_EQ(store->read("control/zyr/upgrade/inspection"), "repair");
}

}  // namespace
