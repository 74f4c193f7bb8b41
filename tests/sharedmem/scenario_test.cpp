// Two simulated VMs, one process each, sharing the device's memory: the
// handshake, the heartbeat, DEST_VM_ID flapping, save and restore with
// client processes, the final power-down and a hostile peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <set>
#include <thread>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"
#include "sim/host/vm_control.h"
#include "sim/kernel/evtchn.h"
#include "sim/xen/shm_device.h"

using namespace std::chrono_literals;
using sim::json;

namespace {

const uint32_t kIdentity = 0x7E000, kHandshake = 0x7F000;

// Waits (real time, generously) until pred holds.
bool eventually(const std::function<bool()> &pred, std::chrono::seconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One VM process and the connection to its command socket.
class Vm {
 public:
  // A 15 s heartbeat period is 1.5 s of real time at the scale of 10: a VM
  // process starved that long on a loaded machine (sanitizers, parallel
  // tests) would miss a beat.
  Vm(const std::string &name, double time_scale) : machine(json{{"time_scale", time_scale}}), name_(name) {}
  void launch() {
    program = std::make_unique<sim::host::Program>(machine.dir(), sim::host::native_program("vmbridge_vm"),
                                                   std::vector<std::string>{}, sim::host::Program::Options{});
    ASSERT_TRUE(control_.connect(machine.dir(), 60s)) << program->output();
  }
  json cmd(const std::string &c) { return control_.cmd(c); }
  json state() { return cmd("state"); }
  // Waits (real time, generously) until pred holds for the VM's state.
  bool wait_state(const std::function<bool(const json &)> &pred, std::chrono::seconds limit = 60s) {
    return eventually([&] {
      json s = state();
      return !s.is_null() && pred(s);
    }, limit);
  }
  void quit() {
    if (!control_.connected()) return;
    control_.quit();
    program->wait(30s);
  }
  std::vector<json> records(const std::string &kind) { return machine.records(kind); }
  const std::string &name() const { return name_; }

  sim::host::TempMachine machine;
  std::unique_ptr<sim::host::Program> program;

 private:
  std::string name_;
  sim::host::VmControl control_;
};

bool ready(const json &s) { return s.value("ready", 0) == 1; }

class Pair : public ::testing::Test {
 protected:
  explicit Pair(double time_scale = 10.0) : gsd("gsd", time_scale), app("app", time_scale) {}
  void SetUp() override {
    shm = std::make_unique<sim::xen::ShmPair>(gsd.machine.dir() + "/pair");
    shm->attach_pair(gsd.machine.dir(), 3, app.machine.dir(), 7);
    // What the driver's installation leaves in each VM's registry.
    for (Vm *v : {&gsd, &app}) {
      sim::reg::create_key(v->machine.dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vmbridge\\Parameters");
    }
  }
  void TearDown() override {
    if (HasFailure()) dump();
    // No block of either pool is handed out and free at once.
    for (Vm *v : {&gsd, &app}) {
      json s = v->program ? v->state() : json();
      if (s.contains("out_and_in_pool")) EXPECT_EQ(s["out_and_in_pool"], 0) << v->name();
    }
    app.quit();
    gsd.quit();
    for (Vm *v : {&gsd, &app}) {
      EXPECT_TRUE(v->records("bugcheck").empty()) << v->program->output();
      EXPECT_TRUE(v->records("pool_leak").empty());
      EXPECT_TRUE(v->records("request_leak").empty());
    }
  }
  void start_both() {
    gsd.launch();
    app.launch();
    EXPECT_EQ(gsd.cmd("start")["status"], "0x00000000");
    EXPECT_EQ(app.cmd("start")["status"], "0x00000000");
  }
  uint32_t word(int bar, uint32_t offset) {
    uint32_t v;
    memcpy(&v, shm->bar(bar) + offset, 4);
    return v;
  }
  json evtchn_table() { return sim::read_json(shm->dir() + "/evtchn.json", json::object()); }
  // Both sides ready, their ports bound to each other.
  bool bound_to_each_other() {
    json g = gsd.state(), a = app.state();
    if (g.is_null() || a.is_null() || !ready(g) || !ready(a)) return false;
    uint32_t app_port = word(3, kHandshake), gsd_port = word(3, kHandshake + 4);
    if (a.value("port", 0) != int(app_port) || g.value("port", 0) != int(gsd_port)) return false;
    json t = evtchn_table();
    auto names = [&](const char *dom, uint32_t port, uint32_t other) {
      return t.contains(dom) && t[dom].contains(std::to_string(port)) &&
             t[dom][std::to_string(port)].value("remote_port", 0u) == other;
    };
    return names("7", app_port, gsd_port) && names("3", gsd_port, app_port);
  }
  // The GSD VM's bindings to an appvm port: no handshake completes, on
  // either side, without one.
  size_t gsd_bindings() {
    size_t n = 0;
    for (auto &r : gsd.records("evtchn")) n += r["op"] == "bind_interdomain" && r["result"].get<long>() > 0;
    return n;
  }
  // Ports the VM closed.
  size_t closes(Vm &v) {
    size_t n = 0;
    for (auto &r : v.records("evtchn")) n += r["op"] == "close" && r["result"].get<long>() == 0;
    return n;
  }
  // Waits until `ms` more of both VMs' clocks have passed.
  bool pass(uint64_t ms) {
    uint64_t g = sim::virtual_ms(gsd.machine.dir()) + ms, a = sim::virtual_ms(app.machine.dir()) + ms;
    return eventually([&] { return sim::virtual_ms(gsd.machine.dir()) > g && sim::virtual_ms(app.machine.dir()) > a; });
  }
  size_t ports_of(uint32_t domid) {
    json t = evtchn_table();
    return t.contains(std::to_string(domid)) ? t[std::to_string(domid)].size() : 0;
  }

  // What a failed scenario leaves behind: each VM's state, its event-channel
  // history and where each of its threads waits.
  void dump() {
    for (Vm *v : {&gsd, &app}) {
      std::ostringstream out;
      out << v->name() << " state " << v->state().dump() << "\n  evtchn:";
      for (auto &r : v->records("evtchn")) {
        out << " " << r["op"].get<std::string>() << ":" << r["port"] << "=" << r["result"] << "@" << r["vms"];
      }
      if (v->program) {
        out << "\n  threads:";
        std::error_code ec;
        for (auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(v->program->pid()) + "/task", ec)) {
          std::ifstream w(t.path() / "wchan");
          std::string wchan;
          if (w >> wchan) out << " " << t.path().filename().string() << ":" << wchan;
        }
      }
      std::cerr << out.str() << "\n";
    }
    std::cerr << "record " << word(3, kHandshake) << " " << word(3, kHandshake + 4) << " "
              << word(3, kHandshake + 8) << "\n  table " << evtchn_table().dump() << "\n";
  }

  Vm gsd, app;
  std::unique_ptr<sim::xen::ShmPair> shm;
};

TEST_F(Pair, BothVmsCompleteTheHandshake) {
  start_both();
  EXPECT_TRUE(gsd.wait_state(ready));
  EXPECT_TRUE(app.wait_state(ready));
  // Heartbeats flow: the GSD VM sees its peer alive, and an answer clears
  // whatever misses piled up while the channel was still being set up. From
  // here on the channel stays as it is: a GSD VM that completed before its
  // heartbeat first saw the peer may have set it up once more.
  EXPECT_TRUE(gsd.wait_state([](const json &s) { return s.value("peer_alive", 0) == 1 && s.value("misses", -1) == 0; }));
  EXPECT_TRUE(gsd.wait_state(ready));
  // Each side published its domain id in the identity page and the record.
  EXPECT_EQ(word(3, kIdentity + 0), 3u);
  EXPECT_EQ(word(3, kIdentity + 4), 7u);
  EXPECT_EQ(word(3, kHandshake + 8) & 0xFFFF, 7u);
  EXPECT_EQ(word(3, kHandshake + 8) >> 16, 3u);
  json t = evtchn_table();
  uint32_t app_port = word(3, kHandshake), gsd_port = word(3, kHandshake + 4);
  EXPECT_EQ(t["7"][std::to_string(app_port)]["remote_port"], gsd_port);
  EXPECT_EQ(t["3"][std::to_string(gsd_port)]["remote_port"], app_port);
}

TEST_F(Pair, FailedFirstAllocationIsRetried) {
  app.machine.fault("evtchn.alloc_unbound", {0, 2});
  start_both();
  EXPECT_TRUE(app.wait_state(ready));
  EXPECT_TRUE(gsd.wait_state(ready));
  int failed = 0, done = 0;
  for (auto &r : app.records("evtchn")) {
    if (r["op"] != "alloc_unbound") continue;
    (r["result"].get<long>() > 0 ? done : failed)++;
  }
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(done, 1);
}

TEST_F(Pair, DestVmIdFlapsWithoutLeakingPorts) {
  start_both();
  ASSERT_TRUE(gsd.wait_state(ready));
  ASSERT_TRUE(app.wait_state(ready));
  auto alive = [](const json &s) { return ready(s) && s.value("peer_alive", 0) == 1; };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each side gives its peer up only once it has seen it present.
    ASSERT_TRUE(gsd.wait_state(alive));
    ASSERT_TRUE(app.wait_state(alive));
    uint32_t gsd_dest = sim::xen::shm_register(gsd.machine.dir(), sim::xen::kRegDestVmId);
    uint32_t app_dest = sim::xen::shm_register(app.machine.dir(), sim::xen::kRegDestVmId);
    sim::xen::set_shm_register(gsd.machine.dir(), sim::xen::kRegDestVmId, 0xFFFFFFFF);
    sim::xen::set_shm_register(app.machine.dir(), sim::xen::kRegDestVmId, 0xFFFFFFFF);
    EXPECT_TRUE(gsd.wait_state([](const json &s) { return s.value("ready", 1) == 0; }, 20s)) << gsd.state().dump();
    EXPECT_TRUE(app.wait_state([](const json &s) { return s.value("ready", 1) == 0; }, 20s)) << app.state().dump();
    sim::xen::set_shm_register(gsd.machine.dir(), sim::xen::kRegDestVmId, gsd_dest);
    sim::xen::set_shm_register(app.machine.dir(), sim::xen::kRegDestVmId, app_dest);
    EXPECT_TRUE(gsd.wait_state(ready));
    EXPECT_TRUE(app.wait_state(ready));
    EXPECT_LE(ports_of(3), 1u);
    EXPECT_LE(ports_of(7), 1u);
  }
}

// One side sets its end of the channel up anew on its own. The other side
// answers it: the two ports end up bound to each other and heartbeats flow
// again before either heartbeat counts a second miss, which would tear the
// fresh binding down.
class OneSideReset : public Pair, public ::testing::WithParamInterface<const char *> {
 protected:
  // Heartbeat answers on the GSD VM's request ring.
  uint32_t answers() { return word(3, 0x3F000 + 8); }
};

TEST_P(OneSideReset, TheOtherSideAnswers) {
  start_both();
  ASSERT_TRUE(eventually([&] { return bound_to_each_other(); }));
  // Several heartbeats answered: the answering side's indexes are well past
  // those of rings started afresh.
  uint32_t before = answers();
  ASSERT_TRUE(eventually([&] { return answers() - before >= 3 && answers() - before < 0x80000000u; }));
  std::string what = GetParam();
  size_t app_closes = closes(app);
  if (what == "appvm DEST_VM_ID flap") {
    uint32_t dest = sim::xen::shm_register(app.machine.dir(), sim::xen::kRegDestVmId);
    sim::xen::set_shm_register(app.machine.dir(), sim::xen::kRegDestVmId, 0xFFFFFFFF);
    EXPECT_TRUE(app.wait_state([](const json &s) { return s.value("ready", 1) == 0 && s.value("port", 1) == 0; }));
    sim::xen::set_shm_register(app.machine.dir(), sim::xen::kRegDestVmId, dest);
  } else {
    Vm &vm = what == "appvm save and restore" ? app : gsd;
    EXPECT_EQ(vm.cmd("suspend")["failures"], 0);
    EXPECT_EQ(vm.cmd("resume")["failures"], 0);
  }
  // A new binding may take a heartbeat period or more of either side, each
  // in its own time on a loaded machine. What must hold is the state the two
  // end in: bound to each other, and heartbeats answered on that binding.
  auto answering = [&] {
    if (!bound_to_each_other()) return false;
    uint32_t app_port = word(3, kHandshake), gsd_port = word(3, kHandshake + 4), answered = answers();
    return eventually([&] { return answers() != answered; }, 30s) && bound_to_each_other() &&
           word(3, kHandshake) == app_port && word(3, kHandshake + 4) == gsd_port;
  };
  EXPECT_TRUE(eventually(answering, 240s));
  if (what == "GSD save and restore") {
    // The appvm followed the rings the GSD VM started afresh: longer than its
    // heartbeat gives a silent peer, it never gave the GSD VM up.
    EXPECT_TRUE(pass(70000));
    EXPECT_EQ(closes(app), app_closes);
    EXPECT_TRUE(eventually(answering, 240s));
  }
}

INSTANTIATE_TEST_SUITE_P(Pair, OneSideReset,
                         ::testing::Values("appvm DEST_VM_ID flap", "appvm save and restore", "GSD save and restore"));

TEST_F(Pair, ChannelToAnAbsentPeerIsGivenUp) {
  gsd.launch();
  EXPECT_EQ(gsd.cmd("start")["status"], "0x00000000");
  // The appvm's side is played by the test: what an appvm on its way out
  // leaves behind, a port still unbound for the GSD VM and its half of the
  // record, while the identity page already shows it gone.
  {
    sim::FileLock lock(sim::xen::evtchn_table_lock(shm->dir()));
    json t = evtchn_table();
    t["7"]["1"] = {{"state", "unbound"}, {"remote_dom", 3}};
    sim::write_json(shm->dir() + "/evtchn.json", t);
  }
  uint32_t port = 1, gone = 0xFFFFFFFF;
  uint16_t domid = 7;
  memcpy(shm->bar(3) + kIdentity + 4, &gone, 4);
  memcpy(shm->bar(3) + kHandshake, &port, 4);
  memcpy(shm->bar(3) + kHandshake + 8, &domid, 2);
  // The GSD VM may complete a handshake on it before its heartbeat has ever
  // seen the peer present.
  auto bound = [&] {
    for (auto &r : gsd.records("evtchn")) {
      if (r["op"] == "bind_interdomain" && r["result"].get<long>() > 0) return true;
    }
    return false;
  };
  eventually(bound);
  ASSERT_TRUE(bound());
  // Once the device detaches the peer, nothing of that channel is kept.
  sim::xen::set_shm_register(gsd.machine.dir(), sim::xen::kRegDestVmId, 0xFFFFFFFF);
  EXPECT_TRUE(gsd.wait_state([](const json &s) { return s.value("ready", 1) == 0 && s.value("port", 1) == 0; }))
      << gsd.state().dump();
  EXPECT_EQ(ports_of(3), 0u);
  // The GSD VM withdrew its own half of the record and left the appvm's.
  EXPECT_EQ(word(3, kHandshake), port);
  EXPECT_EQ(word(3, kHandshake + 4), 0u);
  EXPECT_EQ(word(3, kHandshake + 8), uint32_t(domid));
}

TEST_F(Pair, HeartbeatGivesUpAStalledPeer) {
  start_both();
  ASSERT_TRUE(gsd.wait_state([](const json &s) { return ready(s) && s.value("peer_alive", 0) == 1; }));
  ASSERT_TRUE(app.wait_state(ready));
  uint64_t stalled_at = gsd.state()["vms"];
  shm->pause(app.program->pid());
  // Giving the peer up closes the GSD VM's end of the channel.
  auto closed_at = [&]() -> int64_t {
    for (auto &r : gsd.records("evtchn")) {
      if (r["op"] == "close" && r["vms"].get<uint64_t>() > stalled_at) return r["vms"].get<int64_t>();
    }
    return -1;
  };
  // The GSD VM counts one miss per silent 15 s and gives up at the third:
  // it is seen holding one and then two misses before it closes.
  std::set<int> misses_seen;
  for (auto end = std::chrono::steady_clock::now() + 120s; closed_at() < 0 && std::chrono::steady_clock::now() < end;) {
    json st = gsd.state();
    if (st.is_object() && st.value("peer_alive", 0) == 1) misses_seen.insert(st.value("misses", 0));
    std::this_thread::sleep_for(10ms);
  }
  shm->unpause(app.program->pid());
  ASSERT_GE(closed_at(), 0);
  EXPECT_TRUE(misses_seen.count(1) && misses_seen.count(2)) << "misses seen: " << misses_seen.size();
  // The last answer came at most one tick before the stall: the ninth silent
  // tick, which gives the peer up, is more than 35 s of the VM's clock later.
  EXPECT_GT(closed_at() - int64_t(stalled_at), 35000);
  // The peer is back: the handshake completes again.
  EXPECT_TRUE(gsd.wait_state(ready, 120s));
}

TEST_F(Pair, SuspendWaitsForMappedClientsAndResumes) {
  start_both();
  ASSERT_TRUE(app.wait_state(ready));
  sim::host::Program client(app.machine.dir(), sim::host::native_program("vmbridge_client"), {"2"}, {});
  std::string base = app.machine.dir() + "/client-" + std::to_string(client.pid());
  auto ready_count = [&] {
    std::ifstream in(base + ".ready");
    int n = -1;
    in >> n;
    return n;
  };
  eventually([&] { return ready_count() >= 0; });
  ASSERT_EQ(ready_count(), 2) << client.output();
  EXPECT_EQ(app.state()["mmap_nums"], 1);
  auto maps = app.records("user_map");
  ASSERT_EQ(maps.size(), 2u);  // both pools, once for the process
  EXPECT_EQ(maps[0]["pid"], client.pid());

  std::atomic<bool> suspended{false};
  std::thread saver([&] {
    // A second connection is not available: the save runs on the VM's command socket.
    app.cmd("suspend");
    suspended = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(suspended.load());
  std::ofstream(base + ".close") << "1";
  saver.join();
  EXPECT_TRUE(suspended.load());
  EXPECT_EQ(client.wait(30s), 0);
  auto unmaps = app.records("user_unmap");
  ASSERT_EQ(unmaps.size(), 2u);
  for (auto &u : unmaps) EXPECT_TRUE(u["in_context"].get<bool>());
  EXPECT_EQ(app.state()["suspending"], 1);
  EXPECT_EQ(app.cmd("resume")["failures"], 0);
  EXPECT_TRUE(app.wait_state([](const json &s) { return s.value("suspending", 1) == 0; }));
  EXPECT_TRUE(app.wait_state(ready, 120s));
}

// A client process with two handles open while the device leaves D0 for
// good: its one mapping goes once, with its last handle.
TEST_F(Pair, HandlesOpenAcrossTheFinalPowerDown) {
  start_both();
  ASSERT_TRUE(app.wait_state(ready));
  sim::host::Program client(app.machine.dir(), sim::host::native_program("vmbridge_client"), {"2"}, {});
  std::string base = app.machine.dir() + "/client-" + std::to_string(client.pid());
  auto ready_count = [&] {
    std::ifstream in(base + ".ready");
    int n = -1;
    in >> n;
    return n;
  };
  eventually([&] { return ready_count() >= 0; });
  ASSERT_EQ(ready_count(), 2) << client.output();
  EXPECT_EQ(app.cmd("stop")["status"], "0x00000000");
  std::ofstream(base + ".close") << "1";
  EXPECT_EQ(client.wait(30s), 0);
  EXPECT_TRUE(app.wait_state([](const json &s) { return s.value("mmap_nums", -1) == 0; }));
  auto unmaps = app.records("user_unmap");
  EXPECT_EQ(unmaps.size(), 2u);  // both pools, once for the process
  for (auto &u : unmaps) EXPECT_TRUE(u["in_context"].get<bool>());
}

// An application of one VM, started in it.
struct PeerApp {
  PeerApp(Vm &vm, const std::vector<std::string> &args)
      : vm_(vm), program(vm.machine.dir(), sim::host::native_program("vmbridge_peer_app"), args, {}) {}
  std::string base() const { return vm_.machine.dir() + "/peer-app-" + std::to_string(program.pid()); }
  // "done <count> <faults>" once it has finished its part.
  std::string result() const {
    std::ifstream in(base() + ".result");
    std::string a, b, c;
    in >> a >> b >> c;
    return a.empty() ? "" : a + " " + b + " " + c;
  }
  void let_go() { std::ofstream(base() + ".close") << "1"; }
  void start_reading() { std::ofstream(base() + ".go") << "1"; }
  Vm &vm_;
  sim::host::Program program;
};

// Connections both ways between the two VMs, the blocks of each reused many
// times over: every block arrives once, in order, and goes back. Each
// connection carries more blocks than a ring has slots, so both rings wrap,
// and each application's handle serves many thousands of requests.
TEST_F(Pair, TwoVmsExchangeTraffic) {
  start_both();
  ASSERT_TRUE(gsd.wait_state(ready));
  ASSERT_TRUE(app.wait_state(ready));
  const std::string n = "8300";
  PeerApp gsd_server(gsd, {"serve", "4", n}), app_server(app, {"serve", "6", n});
  PeerApp app_sender(app, {"send", "5", "4", n}), gsd_sender(gsd, {"send", "7", "6", n});
  for (PeerApp *a : {&gsd_server, &app_server, &app_sender, &gsd_sender}) {
    EXPECT_TRUE(eventually([&] { return !a->result().empty(); }, 240s)) << a->program.output();
    EXPECT_EQ(a->result(), "done " + n + " 0");
  }
  // Every block is back in its pool, and every slot's credit with its sender.
  for (Vm *v : {&gsd, &app}) {
    EXPECT_TRUE(v->wait_state([](const json &s) { return s.value("pool_used", 1.0) == 0.0 && s.value("credit", 0) == 8192; }));
  }
  for (PeerApp *a : {&app_sender, &gsd_sender}) a->let_go();
  for (PeerApp *a : {&gsd_server, &app_server, &app_sender, &gsd_sender}) EXPECT_EQ(a->program.wait(60s), 0);
}

// Two VMs whose clocks run 3 times as fast as real time. A VM's clock goes on
// while its process is starved, and its peer's with it: a GSD VM process that
// stands for 4.5 s on a loaded machine is, at the scale of 10, 45 s of silence
// to the appvm, which rightly gives a VM that silent up. At 3 it takes 15 s.
class SlowClockPair : public Pair {
 protected:
  SlowClockPair() : Pair(3.0) {}
};

// A reader that takes nothing for longer than the heartbeat gives a silent
// peer, while its sender has sent more blocks than the GSD VM's request ring
// has slots: the blocks wait, the heartbeat still finds room on the ring, so
// neither VM gives the other up, and once the reader starts every block
// arrives, in order, and goes back.
TEST_F(SlowClockPair, SlowReaderHoldsUpOnlyItsOwnBlocks) {
  start_both();
  auto alive = [](const json &s) { return ready(s) && s.value("peer_alive", 0) == 1 && s.value("misses", -1) == 0; };
  ASSERT_TRUE(gsd.wait_state(alive));
  ASSERT_TRUE(app.wait_state(alive));
  ASSERT_TRUE(eventually([&] { return bound_to_each_other(); }));
  size_t gsd_closes = closes(gsd), app_closes = closes(app);
  const std::string n = "9000";
  PeerApp reader(app, {"serve", "6", n, "late"}), sender(gsd, {"send", "7", "6", n});
  ASSERT_TRUE(eventually([&] { return !sender.result().empty(); }, 240s)) << sender.program.output();
  EXPECT_EQ(sender.result(), "done " + n + " 0");
  // The heartbeat gives a silent peer up after 45 s.
  EXPECT_TRUE(pass(70000));
  EXPECT_EQ(closes(gsd), gsd_closes);
  EXPECT_EQ(closes(app), app_closes);
  reader.start_reading();
  EXPECT_TRUE(eventually([&] { return !reader.result().empty(); }, 240s)) << reader.program.output();
  EXPECT_EQ(reader.result(), "done " + n + " 0");
  EXPECT_TRUE(gsd.wait_state([](const json &s) { return s.value("pool_used", 1.0) == 0.0 && s.value("credit", 0) == 8192; }))
      << gsd.state().dump();
  EXPECT_EQ(closes(gsd), gsd_closes);
  EXPECT_EQ(closes(app), app_closes);
  sender.let_go();
  for (PeerApp *a : {&reader, &sender}) EXPECT_EQ(a->program.wait(60s), 0);
}

// A client that waits in the driver while its VM sleeps, stops the device and
// removes it: each wait ends, the handle fails once the device is gone, and
// nothing is left behind (TearDown looks for bug checks and leaks).
TEST_F(Pair, WaitingClientAcrossSleepStopAndRemoval) {
  start_both();
  ASSERT_TRUE(app.wait_state(ready));
  PeerApp client(app, {"hold", "6"});
  // The client reports once its bind is done and before each accept: the one
  // request the driver holds after that is the accept, not the bind.
  auto holds = [](const json &s) { return s.value("held", 0) == 1; };
  ASSERT_TRUE(eventually([&] { return client.result() == "done 0 0"; })) << client.program.output();
  ASSERT_TRUE(app.wait_state(holds)) << client.program.output();
  EXPECT_EQ(app.cmd("sleep")["status"], "0x00000000");
  EXPECT_TRUE(eventually([&] { return client.result() == "done 1 0"; })) << client.result();
  ASSERT_TRUE(app.wait_state(holds)) << client.program.output();
  EXPECT_EQ(app.cmd("stop")["status"], "0x00000000");
  EXPECT_TRUE(eventually([&] { return client.result() == "done 2 0"; })) << client.result();
  EXPECT_EQ(app.cmd("remove")["status"], "0x00000000");
  auto gone = [&] {
    std::string r = client.result();
    return r.size() > 2 && r.compare(r.size() - 2, 2, " 1") == 0;
  };
  EXPECT_TRUE(eventually(gone)) << client.result();
  client.let_go();
  EXPECT_EQ(client.program.wait(60s), 0);
}

// An open while the VM saves itself is refused, and says why in the VM's log.
TEST_F(Pair, OpenDuringSuspendIsRefusedAndLogged) {
  start_both();
  ASSERT_TRUE(app.wait_state(ready));
  EXPECT_EQ(app.cmd("suspend")["failures"], 0);
  sim::host::Program client(app.machine.dir(), sim::host::native_program("vmbridge_client"), {"1"}, {});
  std::string base = app.machine.dir() + "/client-" + std::to_string(client.pid());
  auto ready_count = [&] {
    std::ifstream in(base + ".ready");
    int n = -1;
    in >> n;
    return n;
  };
  eventually([&] { return ready_count() >= 0; });
  EXPECT_EQ(ready_count(), 0) << client.output();
  std::ofstream(base + ".close") << "1";
  EXPECT_EQ(client.wait(30s), 0);
  bool logged = false;
  for (auto &r : app.records("errorlog")) {
    logged |= r["strings"][0].get<std::string>().find("createMemMap VM is doing suspend now!") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(app.cmd("resume")["failures"], 0);
}

// One VM leaves D0 for good while the other stays up. The leaving VM is held
// after its power-off notice, before the rest of its D0 exit closes its
// port, while the staying VM takes the notice and its handshake and both
// heartbeats tick many times: the staying VM never binds to the leaving one
// again, and stays powered-off until the departed VM starts anew.
class FinalPowerDownIsSeenByThePeer : public Pair, public ::testing::WithParamInterface<const char *> {};

TEST_P(FinalPowerDownIsSeenByThePeer, WhileTheOtherVmStaysUp) {
  bool appvm_leaves = std::string(GetParam()) == "appvm";
  Vm &leaving = appvm_leaves ? app : gsd, &staying = appvm_leaves ? gsd : app;
  start_both();
  // Settled: a GSD VM that completed before its heartbeat first saw the peer
  // may set the channel up once more.
  auto alive = [](const json &s) { return ready(s) && s.value("peer_alive", 0) == 1 && s.value("misses", -1) == 0; };
  ASSERT_TRUE(gsd.wait_state(alive));
  ASSERT_TRUE(app.wait_state(alive));
  ASSERT_TRUE(eventually([&] { return bound_to_each_other(); }));
  size_t bindings = gsd_bindings(), staying_closes = closes(staying), leaving_closes = closes(leaving);

  const std::string hold = "xenpci.unregister_suspendresume";
  leaving.machine.fault(hold, sim::FaultRule::holding());
  json stopped;
  std::thread stopper([&] { stopped = leaving.cmd("stop"); });
  struct Join {
    Vm &vm;
    const std::string &point;
    std::thread &t;
    ~Join() {
      sim::clear_fault(vm.machine.dir(), point);
      if (t.joinable()) t.join();
    }
  } join{leaving, hold, stopper};
  ASSERT_TRUE(sim::wait_held(leaving.machine.dir(), hold, 1, 60000));
  // The staying VM took the notice: it closed its end of the channel.
  EXPECT_TRUE(eventually([&] { return closes(staying) > staying_closes; }));
  // Twenty handshake ticks and four heartbeats of each VM later, nothing
  // bound the two again, and the leaving VM still keeps the end of the
  // channel that its notice went out on.
  EXPECT_TRUE(pass(20000));
  EXPECT_EQ(gsd_bindings(), bindings);
  EXPECT_EQ(closes(leaving), leaving_closes);
  // A power-down that takes long: the leaving VM's heartbeat gives its silent
  // peer up, closes its port and starts its handshake timer again. Its half
  // of the record stays withdrawn all the same.
  EXPECT_TRUE(eventually([&] { return closes(leaving) > leaving_closes; }));
  EXPECT_TRUE(pass(5000));
  EXPECT_EQ(gsd_bindings(), bindings);
  sim::clear_fault(leaving.machine.dir(), hold);
  stopper.join();
  EXPECT_EQ(stopped["status"], "0x00000000");

  // The staying VM's heartbeat sees the departed VM gone from the identity
  // page; nothing it does meanwhile binds to it.
  auto powered_off = [](const json &s) { return s.value("peer_poweroff", 0) == 1 && s.value("ready", 1) == 0; };
  EXPECT_TRUE(staying.wait_state(powered_off)) << staying.state().dump();
  EXPECT_TRUE(pass(20000));
  EXPECT_TRUE(powered_off(staying.state())) << staying.state().dump();
  EXPECT_EQ(gsd_bindings(), bindings);
  if (appvm_leaves) {
    EXPECT_EQ(word(3, kIdentity + 4), 0xFFFFFFFFu);
    EXPECT_EQ(shm->bar(3)[kIdentity + 268], 0);
  } else {
    EXPECT_EQ(word(3, kIdentity + 0), 0xFFFFFFFFu);
  }
  // The leaving VM reported its three BARs unmapped, each once.
  int unmaps = 0;
  for (auto &w : leaving.records("pci_reg_write")) unmaps += (w["reg"] >= 28 && w["reg"] <= 36) ? 1 : 0;
  EXPECT_EQ(unmaps, 3);

  // The departed VM starts again: a fresh handshake completes on both sides.
  EXPECT_EQ(leaving.cmd("start")["status"], "0x00000000");
  EXPECT_TRUE(eventually([&] { return bound_to_each_other(); }, 120s));
  EXPECT_GT(gsd_bindings(), bindings);
  EXPECT_EQ(staying.state().value("peer_poweroff", 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Pair, FinalPowerDownIsSeenByThePeer, ::testing::Values("appvm", "GSD"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param) + "Leaves"; });

TEST_F(Pair, HostilePeerCausesNoFault) {
  gsd.launch();
  EXPECT_EQ(gsd.cmd("start")["status"], "0x00000000");
  // The appvm's side is played by the test, writing nonsense.
  uint8_t *bar3 = shm->bar(3);
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 12; ++i) {
      seed = seed * 1103515245 + 12345;
      bar3[kHandshake + i] = uint8_t(seed >> 16);
    }
    if (round % 3 == 0) {
      uint16_t domid = 7;  // looks like the expected peer, with a wild port
      memcpy(bar3 + kHandshake + 8, &domid, 2);
    }
    seed = seed * 1103515245 + 12345;
    uint32_t junk = seed;
    memcpy(bar3 + kIdentity + 4, &junk, 4);
    memset(bar3 + kIdentity + 268, 'Z', 256);
    // The GSD VM's view of the appvm's request ring: wild indexes.
    memcpy(bar3 + 0, &junk, 4);
    std::this_thread::sleep_for(2ms);
  }
  json s = gsd.state();
  EXPECT_EQ(s["device"], true);
  EXPECT_EQ(s["uuid"].get<std::string>().find('Z'), std::string::npos);
  for (auto &r : gsd.records("evtchn")) {
    if (r["op"] == "bind_interdomain") EXPECT_LE(r["port"].get<long>(), 0x7FFF);
  }
}

}  // namespace
