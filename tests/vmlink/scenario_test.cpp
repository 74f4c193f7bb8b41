// The library end to end: two simulated VMs, each a process with its own
// driver, and an application process in each that uses vmlink.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/vmlink/vm_pair.h"

using namespace vmlink_test;

namespace {

const int C = 0x7FFFD0;  // the payload of the driver's largest block

// The lines a program printed.
std::vector<std::string> lines(const sim::host::Program &p) {
  std::vector<std::string> r;
  std::istringstream in(p.output());
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

bool printed(const sim::host::Program &p, const std::string &line) {
  for (auto &l : lines(p)) {
    if (l == line) return true;
  }
  return false;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vms.start()); }
  // No block of either pool is handed out and free at once.
  void TearDown() override {
    for (Vm *v : {&vms.gsd, &vms.app}) {
      sim::json s = v->cmd("state");
      if (s.is_object() && s.contains("out_and_in_pool")) EXPECT_EQ(s["out_and_in_pool"], 0);
    }
  }
  // Waits until `p` printed `line`.
  bool prints(const sim::host::Program &p, const std::string &line) {
    return eventually([&] { return printed(p, line); });
  }
  std::vector<std::string> finished(sim::host::Program &p) {
    EXPECT_EQ(p.wait(std::chrono::seconds(180)), 0) << p.output();
    return lines(p);
  }
  VmPair vms;
};

TEST_F(EndToEnd, ConnectAcceptAndMessagesOfEverySize) {
  auto server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "recv", "0", "4", "close"});
  ASSERT_TRUE(prints(*server, "bind 1")) << server->output();
  auto client = vms.app.app("vmlink_app", {"open", "1", "create", "connect", "5", "send", "100", "1", "send",
                                           std::to_string(2 * C + 5), "2", "send", std::to_string(2 * C), "3",
                                           "send", std::to_string(C), "4", "maxsize", "uuid", "await", "done", "close"});
  // The sender stays until everything is given back: a block returned after
  // its sender went is refused (the peer has exited).
  auto got = finished(*server);
  std::ofstream(vms.app.machine.dir() + "/done") << "1";
  auto sent = finished(*client);
  EXPECT_EQ(got, (std::vector<std::string>{"open 1", "bind 1", "accept 1", "recv 100 seed 1 free 1",
                                           "recv " + std::to_string(2 * C + 5) + " seed 2 free 1",
                                           "recv " + std::to_string(2 * C) + " seed 3 free 1",
                                           "recv " + std::to_string(C) + " seed 4 free 1", "close"}));
  ASSERT_GE(sent.size(), 9u);
  EXPECT_EQ(sent[0], "open 1");
  EXPECT_EQ(sent[2], "connect 0");
  for (int i = 3; i < 7; ++i) EXPECT_EQ(sent[size_t(i)], "send 1");
  EXPECT_EQ(sent[7], "maxsize " + std::to_string(C) + " " + std::to_string(C));
  EXPECT_EQ(sent[8], "uuid 0 6b1c0d5e-0000-4000-8000-000000000007");
}

TEST_F(EndToEnd, AcceptWithATimeOutEndsWithoutAPeer) {
  auto server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "6", "accept", "500", "close"});
  EXPECT_EQ(finished(*server), (std::vector<std::string>{"open 1", "bind 1", "accept 0", "close"}));
}

TEST_F(EndToEnd, DatagramsCarryTheSenderPort) {
  auto server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "8", "recvfrom", "0", "util", "close"});
  ASSERT_TRUE(prints(*server, "bind 1")) << server->output();
  auto client = vms.app.app("vmlink_app", {"open", "1", "bind", "9", "sendto", "9", "8", "100", "close"});
  EXPECT_EQ(finished(*client), (std::vector<std::string>{"open 1", "bind 1", "sendto 1", "close"}));
  auto got = finished(*server);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], "recvfrom 100 port 9 seed 3 free 1");
  EXPECT_EQ(got[3].rfind("util 0 size 33554432", 0), 0u) << got[3];
}

// Several threads send on one handle; every message arrives whole.
TEST_F(EndToEnd, SeveralThreadsOnOneHandle) {
  auto server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "recv", "0", "100", "close"});
  ASSERT_TRUE(prints(*server, "bind 1")) << server->output();
  auto client = vms.app.app("vmlink_app", {"open", "1", "bind", "4", "connect", "5", "threads", "4", "25", "1000",
                                           "await", "done", "close"});
  auto got = finished(*server);
  std::ofstream(vms.app.machine.dir() + "/done") << "1";
  auto sent = finished(*client);
  EXPECT_EQ(sent[3], "threads 100");
  std::map<std::string, int> seen;
  for (auto &l : got) seen[l]++;
  for (int t = 0; t < 4; ++t) EXPECT_EQ(seen["recv 1000 seed " + std::to_string(10 + t) + " free 1"], 25) << t;
}

// Several threads send messages of several blocks each on one handle: every
// message arrives whole, its segments never mixed with another's.
TEST_F(EndToEnd, SeveralThreadsSendLongMessagesOnOneHandle) {
  const std::string len = std::to_string(2 * C + 5);
  auto server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "recv", "0", "6", "close"});
  ASSERT_TRUE(prints(*server, "bind 1")) << server->output();
  auto client = vms.app.app("vmlink_app", {"open", "1", "bind", "4", "connect", "5", "threads", "3", "2", len,
                                           "await", "done", "close"});
  auto got = finished(*server);
  std::ofstream(vms.app.machine.dir() + "/done") << "1";
  auto sent = finished(*client);
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[3], "threads 6");
  std::map<std::string, int> seen;
  for (auto &l : got) seen[l]++;
  for (int t = 0; t < 3; ++t) EXPECT_EQ(seen["recv " + len + " seed " + std::to_string(10 + t) + " free 1"], 2) << t;
  EXPECT_EQ(got.size(), 3u + 6u + 1u) << server->output();
}

// A datagram's sender closes its handle while the receiver still holds the
// datagram: the receiver goes on reading what was sent, not what a later
// sender of its VM wrote, and the sender's port stays taken until the
// datagram is given back. The same when the sender's port had a connection
// too and both its ends have gone.
class DatagramOutlivesItsSendersHandle : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(DatagramOutlivesItsSendersHandle, AndItsPortStaysTaken) {
  bool connected = GetParam();
  auto receiver = vms.gsd.app("vmlink_app", {"open", "1", "bind", "8", "recvfrom", "0", "hold", "await", "second",
                                             "recvfrom", "0", "held", "close"});
  ASSERT_TRUE(prints(*receiver, "bind 1")) << receiver->output();
  std::unique_ptr<sim::host::Program> server;
  std::vector<std::string> steps = {"open", "1", "bind", "9"}, said = {"open 1", "bind 1"};
  if (connected) {
    // The server's end stays until the datagram is out: a peer that has
    // gone ends the connected port's sends.
    server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "await", "sent", "close"});
    ASSERT_TRUE(prints(*server, "bind 1")) << server->output();
    steps.insert(steps.end(), {"connect", "5"});
    said.push_back("connect 0");
  }
  steps.insert(steps.end(), {"sendto", "9", "8", "100", "close"});
  said.insert(said.end(), {"sendto 1", "close"});
  auto first = vms.app.app("vmlink_app", steps);
  EXPECT_EQ(finished(*first), said);
  // Both ends of the connection have gone.
  std::ofstream(vms.gsd.machine.dir() + "/sent") << "1";
  if (server) EXPECT_EQ(finished(*server), (std::vector<std::string>{"open 1", "bind 1", "accept 1", "close"}));
  ASSERT_TRUE(prints(*receiver, "recvfrom 100 port 9 seed 3 held")) << receiver->output();
  auto rebind = vms.app.app("vmlink_app", {"open", "1", "bind", "9", "close"});
  EXPECT_EQ(finished(*rebind), (std::vector<std::string>{"open 1", "bind 0", "close"}));
  auto second = vms.app.app("vmlink_app", {"open", "1", "bind", "10", "sendto", "10", "8", "100", "5", "close"});
  EXPECT_EQ(finished(*second), (std::vector<std::string>{"open 1", "bind 1", "sendto 1", "close"}));
  std::ofstream(vms.gsd.machine.dir() + "/second") << "1";
  EXPECT_EQ(finished(*receiver),
            (std::vector<std::string>{"open 1", "bind 1", "recvfrom 100 port 9 seed 3 held",
                                      "recvfrom 100 port 10 seed 5 free 1", "held seed 3 free 1", "close"}));
  // Given back: the blocks are in the pool again and port 9 is free.
  EXPECT_TRUE(eventually([&] { return vms.app.cmd("state").value("pool_used", 1.0) == 0.0; }));
  auto again = vms.app.app("vmlink_app", {"open", "1", "bind", "9", "close"});
  EXPECT_EQ(finished(*again), (std::vector<std::string>{"open 1", "bind 1", "close"}));
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, DatagramOutlivesItsSendersHandle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "WithAConnection" : "WithoutAConnection");
                         });

// Near the pools' limit: connections both ways with several sender threads
// each, and datagrams both ways, whose blocks together need more than a
// pool holds. Senders wait while their pool is exhausted; every message
// arrives, whole, each sender's in order, and every block comes back.
TEST_F(EndToEnd, EveryByteArrivesAtThePoolsLimit) {
  const std::string count = "10", max = std::to_string(4 * 1024 * 1024 - 64);
  auto gsd_server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "drain", "4", count, "0", "close"});
  auto app_server = vms.app.app("vmlink_app", {"open", "1", "bind", "6", "accept", "0", "drain", "3", count, "0", "close"});
  auto gsd_datagrams = vms.gsd.app("vmlink_app", {"open", "1", "bind", "8", "dgdrain", count, "0", "close"});
  auto app_datagrams = vms.app.app("vmlink_app", {"open", "1", "bind", "8", "dgdrain", count, "0", "close"});
  for (auto *p : {&gsd_server, &app_server, &gsd_datagrams, &app_datagrams}) {
    ASSERT_TRUE(prints(**p, "bind 1")) << (*p)->output();
  }
  auto app_client = vms.app.app("vmlink_app", {"open", "1", "bind", "4", "connect", "5", "flood", "4", count, max,
                                               "await", "done", "close"});
  auto gsd_client = vms.gsd.app("vmlink_app", {"open", "1", "bind", "7", "connect", "6", "flood", "3", count, max,
                                               "await", "done", "close"});
  auto app_sender = vms.app.app("vmlink_app", {"open", "1", "bind", "9", "dgflood", "9", "8", count, max, "await",
                                               "done", "close"});
  auto gsd_sender = vms.gsd.app("vmlink_app", {"open", "1", "bind", "9", "dgflood", "9", "8", count, max, "await",
                                               "done", "close"});
  EXPECT_EQ(finished(*gsd_server),
            (std::vector<std::string>{"open 1", "bind 1", "accept 1", "drain 40 bad 0", "close"}));
  EXPECT_EQ(finished(*app_server),
            (std::vector<std::string>{"open 1", "bind 1", "accept 1", "drain 30 bad 0", "close"}));
  for (auto *p : {&gsd_datagrams, &app_datagrams}) {
    EXPECT_EQ(finished(**p), (std::vector<std::string>{"open 1", "bind 1", "dgdrain 10 bad 0", "close"}));
  }
  for (Vm *v : {&vms.gsd, &vms.app}) std::ofstream(v->machine.dir() + "/done") << "1";
  EXPECT_EQ(finished(*app_client), (std::vector<std::string>{"open 1", "bind 1", "connect 0", "flood 40", "close"}));
  EXPECT_EQ(finished(*gsd_client), (std::vector<std::string>{"open 1", "bind 1", "connect 0", "flood 30", "close"}));
  for (auto *p : {&app_sender, &gsd_sender}) {
    EXPECT_EQ(finished(**p), (std::vector<std::string>{"open 1", "bind 1", "dgflood 10", "close"}));
  }
  for (Vm *v : {&vms.gsd, &vms.app}) {
    EXPECT_TRUE(eventually([&] { return v->cmd("state").value("pool_used", 1.0) == 0.0; })) << v->cmd("state").dump();
    EXPECT_EQ(v->cmd("state").value("stale_free_replies", -1), 0);
  }
}

// The peer application goes away in the middle of a conversation: the
// receiver's wait ends with a failure instead of lasting for ever.
TEST_F(EndToEnd, PeerApplicationExitEndsTheReceive) {
  auto server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "recv", "0", "2", "close"});
  ASSERT_TRUE(prints(*server, "bind 1")) << server->output();
  // The sender ends without closing its handle once its message is in.
  auto client = vms.app.app("vmlink_app", {"open", "1", "bind", "4", "connect", "5", "send", "64", "9", "await", "got"});
  ASSERT_TRUE(prints(*server, "recv 64 seed 9 free 1")) << server->output();
  std::ofstream(vms.app.machine.dir() + "/got") << "1";
  finished(*client);
  EXPECT_EQ(finished(*server),
            (std::vector<std::string>{"open 1", "bind 1", "accept 1", "recv 64 seed 9 free 1", "recv -1", "close"}));
}

// The peer VM powers off, with its notice, while a reader waits without a
// time-out (long enough to be parked in the driver): the wait ends with a
// failure instead of lasting for ever.
TEST_F(EndToEnd, PeerPowerOffEndsAWaitingReceive) {
  auto reader = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "recv", "0", "close"});
  ASSERT_TRUE(prints(*reader, "bind 1")) << reader->output();
  auto writer = vms.app.app("vmlink_app", {"open", "1", "bind", "4", "connect", "5", "await", "go", "close"});
  ASSERT_TRUE(prints(*reader, "accept 1")) << reader->output();
  // Past the first 5 s of the reader's wait, on its VM's clock.
  uint64_t accepted = vms.gsd.cmd("state").value("vms", uint64_t(0));
  ASSERT_TRUE(eventually([&] { return vms.gsd.cmd("state").value("vms", uint64_t(0)) > accepted + 6000; }));
  EXPECT_EQ(vms.app.cmd("stop")["status"], "0x00000000");
  EXPECT_EQ(finished(*reader), (std::vector<std::string>{"open 1", "bind 1", "accept 1", "recv -1", "close"}));
  std::ofstream(vms.app.machine.dir() + "/go") << "1";
  finished(*writer);
}

// The receiving VM powers off mid-transfer: the sender's next send fails
// instead of waiting for a peer that is gone.
TEST_F(EndToEnd, PeerPowerOffFailsTheNextSend) {
  auto server = vms.gsd.app("vmlink_app", {"open", "1", "bind", "5", "accept", "0", "recv", "0", "1", "await", "go"});
  ASSERT_TRUE(prints(*server, "bind 1")) << server->output();
  auto client = vms.app.app("vmlink_app", {"open", "1", "bind", "4", "connect", "5", "send", "64", "9", "await",
                                           "off", "send", "64", "8", "close"});
  ASSERT_TRUE(prints(*server, "recv 64 seed 9 free 1")) << server->output();
  std::ofstream(vms.gsd.machine.dir() + "/go") << "1";
  finished(*server);
  EXPECT_EQ(vms.gsd.cmd("stop")["status"], "0x00000000");
  ASSERT_TRUE(eventually([&] { return vms.app.cmd("state").value("peer_poweroff", 0) == 1; }));
  std::ofstream(vms.app.machine.dir() + "/off") << "1";
  auto sent = finished(*client);
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[3], "send 1");
  EXPECT_EQ(sent[4], "send 0");
}

}  // namespace
