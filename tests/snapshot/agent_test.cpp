// snapagent's loop: the host's requests, the registration scripts around each
// cycle, and the real program's round trip with the host.
#include <objbase.h>
#include <windows.h>

#include <cstdlib>

#include "fixture.h"
#include "snapshot/requester/snapagent.h"

using namespace std::chrono_literals;

namespace {

const std::string kProgram64 = std::string(kBinFolder64) + "\\snapagent.exe";
const std::string kRegister64 = std::string(kBinFolder64) + "\\registercmd_x64.bat";
const std::string kUnregister64 = std::string(kBinFolder64) + "\\unregistercmd_x64.bat";

std::string cmd_line(const std::string &script) { return "cmd.exe /c \"\"" + script + "\"\""; }

TEST(RequestValues, WhatStartsACycle) {
  struct Case {
    const char *value;
    bool request;
  } cases[] = {{"1", true}, {"", true}, {"10", false}, {"2", false}, {"3", false}, {"ENOENT", false}, {"0", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_snapshot_request(c.value), c.request);
  }
}

// The loop runs in this process on a thread of its own, as the program's
// main thread would; it ends when the store drops the connections.
class Loop : public SnapshotTest {
 protected:
  explicit Loop(const sim::json &desc = sim::json::object()) : SnapshotTest(desc) {}
  void SetUp() override {
    SnapshotTest::SetUp();
    setenv("SIM_PROGRAM_PATH", kProgram64.c_str(), 1);
    install_provider();
    before_loop();
    loop = std::thread([] {
      CoInitialize(nullptr);
      do_watch_snap();
    });
    // Registered and served the watch's first event.
    ASSERT_TRUE(store->wait_until([&] { return reads() >= 1; }, 20s));
  }
  void TearDown() override {
    store->disconnect_all();
    if (loop.joinable()) loop.join();
    unsetenv("SIM_PROGRAM_PATH");
    SnapshotTest::TearDown();
  }
  // What a test needs in place before the loop's first read.
  virtual void before_loop() {}
  size_t reads() {
    size_t n = 0;
    for (auto &r : store->requests())
      if (r.type == sim::xen::XS_READ && r.path() == kSnapFlag) ++n;
    return n;
  }
  // Writes the flag and waits until the loop has read it and acted.
  void host_writes(const std::string &value) {
    size_t before = reads();
    store->write(kSnapFlag, value);
    ASSERT_TRUE(store->wait_until([&] { return reads() > before; }, 20s));
  }
  std::vector<std::string> started_scripts() {
    std::vector<std::string> out;
    for (auto &r : records("processes")) out.push_back(r["script"].get<std::string>());
    return out;
  }
  bool wait_flags(size_t n) {
    return store->wait_until([&] { return guest_writes(kVssFlag).size() >= n; }, 30s);
  }

  std::thread loop;
};

TEST_F(Loop, OnlyRequestsStartACycle) {
  HostResponder host(*store, vm.dir(), "3");
  for (const char *v : {"10", "2", "3", "ENOENT"}) {
    SCOPED_TRACE(v);
    host_writes(v);
    host_writes("0");  // read after the one before was dealt with
    EXPECT_TRUE(started_scripts().empty());
  }
  // Another key's event only clears the buffer: no read.
  size_t before = reads();
  store->write("control/zyr/other", "1");
  host_writes("0");
  EXPECT_EQ(reads(), before + 1);

  for (const char *v : {"1", ""}) {
    SCOPED_TRACE(v);
    size_t flags = guest_writes(kVssFlag).size();
    store->write(kSnapFlag, v);
    ASSERT_TRUE(wait_flags(flags + 2));
    ASSERT_TRUE(store->wait_until([&] { return started_scripts().size() % 2 == 0; }, 20s));
    auto written = guest_writes(kVssFlag);
    EXPECT_EQ(written[flags], "1");
    EXPECT_EQ(written[flags + 1], "0");
  }
  std::vector<std::string> scripts = {"registercmd_x64.bat", "unregistercmd_x64.bat", "registercmd_x64.bat",
                                      "unregistercmd_x64.bat"};
  EXPECT_EQ(started_scripts(), scripts);
}

TEST_F(Loop, ScriptsRunHiddenThroughCmdByFullPath) {
  HostResponder host(*store, vm.dir(), "3");
  store->write(kSnapFlag, "1");
  ASSERT_TRUE(wait_flags(2));
  ASSERT_TRUE(store->wait_until([&] { return started_scripts().size() == 2; }, 20s));
  auto starts = records("processes");
  EXPECT_EQ(starts[0]["image"], "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(starts[0]["command_line"], cmd_line(kRegister64));
  EXPECT_EQ(starts[0]["show"], SW_HIDE);
  EXPECT_EQ(starts[1]["command_line"], cmd_line(kUnregister64));
  auto regs = records("provider_registration");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0]["action"], "register");
  EXPECT_EQ(regs[0]["hr"], 0);
  EXPECT_EQ(regs[1]["action"], "unregister");
}

class FailingRegistration : public Loop {
 protected:
  FailingRegistration() : Loop({{"programs", {{"registercmd_x64.bat", {{"exit_code", 1}}}}}}) {}
};

TEST_F(FailingRegistration, ReportsAndWaitsForAFreshEvent) {
  store->write(kSnapFlag, "1");
  ASSERT_TRUE(wait_flags(1));
  EXPECT_EQ(guest_writes(kVssFlag), std::vector<std::string>{"-1"});
  auto errors = events(EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "register provider failed");
  // The "1" stays; only a fresh event starts the next try.
  host_writes("1");
  ASSERT_TRUE(wait_flags(2));
  host_writes("0");
  EXPECT_EQ(started_scripts(), (std::vector<std::string>{"registercmd_x64.bat", "registercmd_x64.bat"}));
}

TEST_F(Loop, FailedSequenceWaitsForAFreshEvent) {
  vm.fault("vss.InitializeForBackup", {0, -1, 0x80042302});
  store->write(kSnapFlag, "1");
  ASSERT_TRUE(wait_flags(2));
  host_writes("1");
  ASSERT_TRUE(wait_flags(4));
  host_writes("0");
  EXPECT_EQ(guest_writes(kVssFlag), (std::vector<std::string>{"1", "-1", "1", "-1"}));
  EXPECT_EQ(started_scripts().size(), 4u);  // two cycles, each registered and unregistered
}

// After a failed cycle the loop reads the key again only for a fresh event:
// a "1" left in place must not start cycle after cycle. The key holds "0" and
// the loop's first read (of the watch's registration event) is answered "1".
// Once the first cycle is over the store drops the loop's watch connection:
// the loop takes the events already sent to it, one read each, and ends, so
// that every read it made is counted and one made without an event shows.
struct FailedCycleCase {
  const char *name;
  sim::json desc;
  const char *fault;            // a VSS step made to fail, if any
  bool host_answers;            // the sequence reaches the commit and the host answers "3"
  size_t flags_of_first_cycle;  // what it writes to control/zyr/vss_flag
  const char *last_script;      // the last script the first cycle starts
};

void PrintTo(const FailedCycleCase &c, std::ostream *os) { *os << c.name; }

class AfterAFailedCycle : public Loop, public ::testing::WithParamInterface<FailedCycleCase> {
 protected:
  AfterAFailedCycle() : Loop(GetParam().desc) {}
  void before_loop() override {
    if (GetParam().fault) vm.fault(GetParam().fault, {0, -1, 0x80042302});
    if (GetParam().host_answers) host.emplace(*store, vm.dir(), "3");
    store->write(kSnapFlag, "0");
    store->script_reply(sim::xen::frame(sim::xen::XS_READ, "1"), sim::xen::XS_READ);
  }
  void TearDown() override {
    host.reset();
    Loop::TearDown();
  }
  std::optional<HostResponder> host;
};

TEST_P(AfterAFailedCycle, TheKeyIsReadAgainOnlyForAFreshEvent) {
  const FailedCycleCase &c = GetParam();
  ASSERT_TRUE(wait_flags(c.flags_of_first_cycle));
  ASSERT_TRUE(
      store->wait_until([&] { return !started_scripts().empty() && started_scripts().back() == c.last_script; }, 20s));
  // The loop's connections: its watch connection was the first to watch the
  // key, and its request connection made the first read of it.
  int watch_conn = -1, request_conn = -1;
  for (auto &w : store->watches())
    if (w.second == kSnapFlag && (watch_conn < 0 || w.first < watch_conn)) watch_conn = w.first;
  for (auto &r : store->requests())
    if (request_conn < 0 && r.type == sim::xen::XS_READ && r.path() == kSnapFlag) request_conn = r.conn;
  ASSERT_GE(watch_conn, 0);
  ASSERT_GE(request_conn, 0);
  store->disconnect(watch_conn);
  loop.join();

  // One read for the registration's event and one for each event of the
  // commit (the provider's "2", the host's "3"); none besides.
  size_t reads = 0;
  for (auto &r : store->requests())
    if (r.type == sim::xen::XS_READ && r.path() == kSnapFlag && r.conn == request_conn) ++reads;
  EXPECT_EQ(reads, 1u + (c.host_answers ? 2u : 0u));
  EXPECT_EQ(guest_writes(kVssFlag).size(), c.flags_of_first_cycle);  // no second cycle
}

INSTANTIATE_TEST_SUITE_P(
    Loop, AfterAFailedCycle,
    ::testing::Values(FailedCycleCase{"registration",
                                      {{"programs", {{"registercmd_x64.bat", {{"exit_code", 1}}}}}},
                                      nullptr,
                                      false,
                                      1,
                                      "registercmd_x64.bat"},
                      FailedCycleCase{"sequence", sim::json::object(), "vss.InitializeForBackup", false, 2,
                                      "unregistercmd_x64.bat"},
                      FailedCycleCase{"unregistration after a good sequence",
                                      {{"programs", {{"unregistercmd_x64.bat", {{"exit_code", 1}}}}}},
                                      nullptr,
                                      true,
                                      2,
                                      "unregistercmd_x64.bat"}),
    [](const ::testing::TestParamInfo<FailedCycleCase> &info) {
      std::string n = info.param.name;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

class HangingRegistration : public Loop {
 protected:
  HangingRegistration() : Loop({{"time_scale", 100}, {"programs", {{"registercmd_x64.bat", {{"hang", true}}}}}}) {}
};

TEST_F(HangingRegistration, EndedBeforeTheNextCycle) {
  store->write(kSnapFlag, "1");
  ASSERT_TRUE(wait_flags(1));  // after the 90 s wait, on the machine's clock
  EXPECT_EQ(guest_writes(kVssFlag), std::vector<std::string>{"-1"});
  EXPECT_TRUE(records("processes_terminated").empty()) << "left running until the next cycle";
  host_writes("1");
  ASSERT_TRUE(wait_flags(2));
  auto starts = records("processes");
  auto ended = records("processes_terminated");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_GE(ended.size(), 1u);
  EXPECT_EQ(ended[0]["sim_pid"], starts[0]["sim_pid"]);
}

// The script pair follows the OS's bitness and the program's own folder.
TEST(ScriptChoice, ByBitnessAndOwnFolder) {
  struct Case {
    const char *name;
    const char *arch;
    int bits;
    std::string program;
    std::wstring register_script;
  } cases[] = {
      {"x64 build on 64-bit Windows", "x64", 64, kProgram64,
       L"C:\\Program Files (x86)\\Hollinpack\\bin\\registercmd_x64.bat"},
      {"x86 build on 64-bit Windows", "x64", 32, kProgram64,
       L"C:\\Program Files (x86)\\Hollinpack\\bin\\registercmd_x64.bat"},
      {"x86 build on 32-bit Windows, though Program Files (x86) exists", "x86", 32,
       std::string(kBinFolder32) + "\\snapagent.exe", L"C:\\Program Files\\Hollinpack\\bin\\registercmd_x86.bat"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(sim::json{{"os", {{"arch", c.arch}}}});
    vm.enter();
    vm.put_file("C:\\Program Files (x86)\\marker.txt", "");
    setenv("SIM_PROGRAM_PATH", c.program.c_str(), 1);
    setenv("SIM_PROCESS_BITS", std::to_string(c.bits).c_str(), 1);
    provider_scripts s;
    ASSERT_EQ(choose_provider_scripts(&s), 0);
    EXPECT_EQ(std::wstring(s.register_script), c.register_script);
    std::wstring unreg = c.register_script;
    unreg.insert(unreg.rfind(L'\\') + 1, L"un");
    EXPECT_EQ(std::wstring(s.unregister_script), unreg);
  }
  unsetenv("SIM_PROGRAM_PATH");
  unsetenv("SIM_PROCESS_BITS");
}

// The real program against the host, as the monitor starts it.
class Agent : public SnapshotTest {
 protected:
  Agent() : SnapshotTest({{"drives", mixed_drives()}}) {}
};

TEST_F(Agent, SnapshotRoundTrip) {
  install_provider();
  sim::host::Program agent(vm.dir(), sim::host::native_program("snapagent"), {}, {kProgram64, 64, {}});
  ASSERT_TRUE(store->wait_for(kVssFlag, "0", 20s));
  ASSERT_TRUE(store->wait_until([&] { return !store->watches().empty(); }, 20s));
  HostResponder host(*store, vm.dir(), "3");
  store->write(kSnapFlag, "1");
  ASSERT_TRUE(store->wait_until([&] { return guest_writes(kVssFlag).size() >= 3; }, 30s)) << agent.output();
  EXPECT_EQ(guest_writes(kVssFlag), (std::vector<std::string>{"0", "1", "0"}));
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].frozen && seen[0].held);
  ASSERT_TRUE(store->wait_until([&] { return vm.records("processes").size() >= 2; }, 20s));
  auto starts = vm.records("processes");
  EXPECT_EQ(starts[0]["command_line"], cmd_line(kRegister64));
  EXPECT_EQ(starts[1]["command_line"], cmd_line(kUnregister64));
  EXPECT_TRUE(events(EVENTLOG_ERROR_TYPE).empty()) << agent.output();
  EXPECT_TRUE(agent.running());
  // The program ends when its store goes.
  store->disconnect_all();
  EXPECT_EQ(agent.wait(20s), 0);
}

}  // namespace
