// The heartbeat under the host's rate changes, hostile rates included.
#include "scenario.h"

using namespace monitor_test;

namespace {

class Heartbeat : public Scenario {
 protected:
  size_t beats() { return values("control/zyr/heartbeat").size(); }
  bool more_beats(size_t n) {
    size_t target = beats() + n;
    return store->wait_until([&] { return beats() >= target; }, 60s);
  }
};

TEST_F(Heartbeat, RateChangesAndRestart) {
  boot();
  run({"-d"});
  ASSERT_TRUE(wait_running());
  ASSERT_TRUE(wait_key("control/zyr/heartbeat", "0"));
  store->write("control/zyr/heartbeat_rate", "1");
  ASSERT_TRUE(wait_key("control/zyr/heartbeat", "3"));
  store->write("control/zyr/heartbeat_rate", "0");
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/heartbeat").back() == "0"; }, 60s));
  const size_t stopped = beats();
  store->write("control/zyr/heartbeat_rate", "2");
  ASSERT_TRUE(wait_key("control/zyr/heartbeat", "2", stopped));

  // 0 at start, counting from 1, 0 after the stop, then from 1 again.
  auto v = values("control/zyr/heartbeat");
  std::vector<std::string> seen;
  for (auto &x : v)
    if (seen.empty() || seen.back() != x) seen.push_back(x);
  size_t stop = std::find(seen.begin() + 1, seen.end(), "0") - seen.begin();
  ASSERT_LT(stop, seen.size());
  for (size_t i = 1; i < stop; ++i) EXPECT_EQ(seen[i], std::to_string(i));
  EXPECT_EQ(seen[stop + 1], "1");
  EXPECT_EQ(seen[stop + 2], "2");
  // At most one heartbeat thread: no value is written twice in a row.
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] != "0") EXPECT_NE(v[i], v[i - 1]) << i;
}

TEST_F(Heartbeat, HostileRatesAreRefused) {
  boot();
  run({"-d"});
  ASSERT_TRUE(wait_running());
  store->write("control/zyr/heartbeat_rate", "1");
  ASSERT_TRUE(wait_key("control/zyr/heartbeat", "2"));
  const std::vector<std::string> rates = {"-1", "abc", "4294967295", "99999999999999999999", "3601", "", "1 ; 0"};
  const std::string refused = "do_watch_process: Refused heartbeat rate \"";
  // The loop reads the key when its watch fires: each rate is written once
  // the one before it was refused, so that no later write hides it.
  for (auto &rate : rates) {
    SCOPED_TRACE(rate);
    store->write("control/zyr/heartbeat_rate", rate);
    EXPECT_TRUE(wait_logged(refused + rate + "\"."));
  }
  std::vector<std::string> refusals, expected;
  for (auto &m : log_messages(*vm))
    if (m.compare(0, refused.size(), refused) == 0) refusals.push_back(m);
  for (auto &rate : rates) expected.push_back(refused + rate + "\".");
  EXPECT_EQ(refusals, expected);
  // Still beating at the rate it had: the count goes on after the refusals,
  // never stopped ("0") or started again by one of them.
  const size_t before = beats();
  ASSERT_TRUE(more_beats(2));
  auto v = values("control/zyr/heartbeat");
  ASSERT_GT(v.size(), before);
  size_t first = v[0] == "0" ? 1 : 0;  // the "0" of the start, when the loop saw no rate yet
  for (size_t i = first; i < v.size(); ++i) EXPECT_EQ(v[i], std::to_string(i - first + 1)) << i;
}

TEST_F(Heartbeat, StoreThatStopsAnsweringEndsTheMonitor) {
  // Ten minutes of the machine's time pass in about a second.
  boot({{"time_scale", 500}});
  auto &gw = run({"-d"});
  ASSERT_TRUE(wait_running());
  store->write("control/zyr/heartbeat_rate", "1");
  ASSERT_TRUE(wait_key("control/zyr/heartbeat", "2"));
  // A heartbeat write is never answered; then the host asks for a stop,
  // which needs the same connection.
  store->set_silent(true);
  store->write("control/zyr/heartbeat_rate", "0");
  EXPECT_EQ(gw.wait(120s), 1);
  // How far past the limit the check came depends on the check's period.
  auto messages = log_messages(*vm);
  const std::string ended = "watch_store_requests: No answer from XenStore for ";
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [&](const std::string &m) {
              return m.rfind(ended, 0) == 0 && m.find(" s; the monitor ends.") != std::string::npos;
            }),
            1)
      << ::testing::PrintToString(messages);
}

TEST_F(Heartbeat, StopWhileAnotherProcessHoldsTheMutex) {
  boot();
  // This process plays the other holder of the heartbeat's named mutex.
  vm->enter();
  HANDLE other = CreateMutexA(NULL, TRUE, "HeartBeatMutexFlag");
  ASSERT_TRUE(other);
  run({"-d"});
  ASSERT_TRUE(wait_running());
  ASSERT_TRUE(wait_key("control/zyr/heartbeat", "0"));
  auto rate_reads = [&] {
    size_t n = 0;
    for (auto &r : store->requests()) n += r.type == sim::xen::XS_READ && r.path() == "control/zyr/heartbeat_rate";
    return n;
  };
  ASSERT_TRUE(store->wait_until([&] { return rate_reads() >= 1; }, 60s));
  store->write("control/zyr/heartbeat_rate", "1");
  ASSERT_TRUE(store->wait_until([&] { return rate_reads() >= 2; }, 60s));
  store->write("control/zyr/heartbeat_rate", "0");
  // The stop is not held by the mutex: its "0" follows the first one, and no
  // beat was written without the mutex.
  EXPECT_TRUE(store->wait_until([&] { return values("control/zyr/heartbeat").size() >= 2; }, 60s));
  EXPECT_EQ(values("control/zyr/heartbeat"), (std::vector<std::string>{"0", "0"}));
  // Once the other process lets go, the heartbeat runs again.
  ASSERT_TRUE(ReleaseMutex(other));
  CloseHandle(other);
  store->write("control/zyr/heartbeat_rate", "1");
  EXPECT_TRUE(wait_key("control/zyr/heartbeat", "2"));
}

TEST_F(Heartbeat, NewRateActsAtOnce) {
  boot({{"time_scale", 20}});
  run({"-d"});
  ASSERT_TRUE(wait_running());
  // An hour between beats: 3 minutes of real time at this speed.
  store->write("control/zyr/heartbeat_rate", "3600");
  ASSERT_TRUE(wait_key("control/zyr/heartbeat", "1"));
  store->write("control/zyr/heartbeat_rate", "1");
  EXPECT_TRUE(wait_key("control/zyr/heartbeat", "3"));
  // A stop does not wait for the rest of a long period either.
  store->write("control/zyr/heartbeat_rate", "3600");
  store->write("control/zyr/heartbeat_rate", "0");
  EXPECT_TRUE(store->wait_until([&] { return values("control/zyr/heartbeat").back() == "0"; }, 30s));
}

}  // namespace
