// A reply that the store loses ends the monitor, whichever connection's
// thread waits for it, so that the service's recovery starts it afresh
// instead of leaving that thread's work undone for good.
#include "scenario.h"

using namespace monitor_test;

namespace {

class LostReply : public Scenario {
 protected:
  size_t requests_of(uint32_t type, const std::string &path) {
    size_t n = 0;
    for (auto &r : store->requests()) n += r.type == type && r.path() == path;
    return n;
  }
};

TEST_F(LostReply, EndsTheMonitorOnEveryRequestConnection) {
  struct Case {
    const char *name;
    uint32_t type;
    const char *path;  // the request whose reply is lost
    const char *host;  // what the host writes to that key to make the thread ask, or NULL
  } cases[] = {
      // The reports every 5 s: CPU, disk, network and memory.
      {"reporting connection", sim::xen::XS_WRITE, "control/zyr/memory", nullptr},
      // The host commands, which read the key on the thread's own connection.
      {"command connection", sim::xen::XS_READ, "control/zyr/command", "<bat><run.bat><><0>"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Until the reply is lost the machine's time runs ten times faster than
    // real time: a reply that a loaded machine gives a few seconds late is
    // still far from the ten minutes that end the monitor.
    boot({{"time_scale", 10}});
    auto &gw = run({"-d"});
    ASSERT_TRUE(wait_running());
    // Lost on the request after the ones the thread has made so far.
    ASSERT_TRUE(store->wait_until([&] { return requests_of(c.type, c.path) >= 1; }, 60s));
    store->miss_reply(c.type, c.path);
    if (c.host) store->write(c.path, c.host);
    // Then ten minutes of the machine's time pass in about a second.
    sim::set_time_scale(vm->dir(), 500);
    EXPECT_EQ(gw.wait(120s), 1);
    auto messages = log_messages(*vm);
    const std::string ended = "watch_store_requests: No answer from XenStore for ";
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string &m) {
                              return m.rfind(ended, 0) == 0 && m.find(" s; the monitor ends.") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(messages);
    programs.clear();
  }
}

}  // namespace
