// The monitor started with -d (or -p) on a simulated machine: its start-up
// writes and watches, the reporting thread, the host's requests of the main
// loop, the driver resume and its own end.
#include <signal.h>

#include "scenario.h"
#include "tests/support/staging_root.h"
#include "tests/support/stock_security.h"

using namespace monitor_test;

namespace {

class Startup : public Scenario {};

// Requests of one connection, as "watch path token" / "write path value" / "read path".
std::vector<std::string> requests_of(sim::xen::XenStore &store, int conn) {
  std::vector<std::string> out;
  for (auto &r : store.requests()) {
    if (r.conn != conn) continue;
    std::string text = request_text(r);
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

TEST_F(Startup, WritesAndWatchesInOrder) {
  boot();
  auto &gw = run({"-d"});
  ASSERT_TRUE(wait_running());
  ASSERT_TRUE(wait_key("control/zyr/vm_state", "running"));
  // The last of the running flags; the keys below are read right after.
  ASSERT_TRUE(wait_key("control/zyr/feature_flag", "1"));

  // The workers' connections are opened and watched, in the order of their
  // threads, before the main loop's watches are registered.
  std::vector<std::pair<int, std::string>> watches;
  for (auto &r : store->requests())
    if (r.type == sim::xen::XS_WATCH) watches.push_back({r.conn, r.path()});
  size_t first_main = 0;
  while (first_main < watches.size() && watches[first_main].second != "control/zyr/static-info-flag") ++first_main;
  ASSERT_LT(first_main, watches.size());
  int main_conn = watches[first_main].first;
  std::vector<std::string> workers;
  for (size_t i = 0; i < first_main; ++i) {
    EXPECT_NE(watches[i].first, main_conn);
    workers.push_back(watches[i].second);
  }
  EXPECT_EQ(workers, (std::vector<std::string>{"control/shutdown", "control/zyr/driver-resume-flag",
                                               "control/zyr/hibernate_flag", "control/zyr/upgrade/inspection",
                                               "control/zyr/command"}));
  std::vector<std::string> expected = {
      "write control/zyr/cpuhotplug_feature 0",
      "watch control/zyr/static-info-flag staticInfoToken",
      "watch control/zyr/completerestore-flag 0",
      "watch control/zyr/exinfo_flag exinfo_token",
      "watch control/zyr/disable_exinfo disable_exinfo_token",
      "write control/zyr/offline-disk-index offline_disk_token",
      "watch control/zyr/offline-disk-index offline_disk_token",
      "watch control/zyr/heartbeat_rate 0",
      "write control/zyr/guest_feature 3",
      "write control/zyr/osinfo Windows Server 2019 Datacenter 64bit",
      "write control/zyr/windows_flag 1",
      "write control/zyr/pvdriver-version 2.1.3.0",
  };
  EXPECT_EQ(requests_of(*store, main_conn), expected);
  EXPECT_EQ(store->read("control/zyr/offline-disk-index"), "offline_disk_token");
  EXPECT_EQ(*sim::reg::get_sz(vm->dir(), kInstallKey, "rebootFlag"), "true");
  EXPECT_EQ(sim::reg::get_value(vm->dir(), kInstallKey, "installflag")->data.size(), 8u);  // "true", no NUL

  struct Key {
    const char *path, *value;
  } keys[] = {
      {"control/zyr/hostname", "GUEST-01"},           {"control/zyr/vifhotplug_feature", "1"},
      {"control/zyr/device_hotplug_feature", "1"},    {"control/zyr/vscsi_feature", "1"},
      {"control/zyr/feature_flag", "1"},              {"control/zyr/driver-resume-flag", "0"},
      {"control/zyr/heartbeat", "0"},
  };
  // The keys are written by different threads; each is waited for.
  for (auto &k : keys) {
    SCOPED_TRACE(k.path);
    EXPECT_TRUE(wait_key(k.path, k.value)) << store->read(k.path).value_or("(none)");
  }
  // Running flags after the first reports; then the start announcement.
  auto changes = store->changes();
  auto index_of = [&](const std::string &path) {
    for (size_t i = 0; i < changes.size(); ++i)
      if (changes[i].path == path) return i;
    return changes.size();
  };
  EXPECT_LT(index_of("control/zyr/memory"), index_of("control/zyr/monitor-service-flag"));
  EXPECT_TRUE(wait_logged("SetPvDriverFlag: Monitor services is start."));

  // The snapshot requester (the 32-bit folder: no 64-bit one) and hibernation
  // off, by full paths.
  ASSERT_TRUE(store->wait_until([&] { return vm->records("processes").size() >= 1; }, 60s));
  EXPECT_EQ(started_commands(*vm), std::vector<std::string>{"\"C:\\Windows\\System32\\powercfg.exe\" /h off"});
  EXPECT_TRUE(gw.running());
}

TEST_F(Startup, SnapshotRequesterStartedUnlessItRuns) {
  struct Case {
    const char *name;
    sim::json desc;
    std::vector<std::string> started;
  } cases[] = {
      {"64-bit folder", {{"files", {{"C:\\Program Files\\Hollinpack\\bin\\snapagent.exe", "x"}}}},
       {"\"C:\\Program Files\\Hollinpack\\bin\\snapagent.exe\"", "\"C:\\Windows\\System32\\powercfg.exe\" /h off"}},
      {"32-bit folder",
       {{"files", {{"C:\\Program Files (x86)\\Hollinpack\\bin\\snapagent.exe", "x"}}}},
       {"\"C:\\Program Files (x86)\\Hollinpack\\bin\\snapagent.exe\"",
        "\"C:\\Windows\\System32\\powercfg.exe\" /h off"}},
      {"already running",
       {{"files", {{"C:\\Program Files\\Hollinpack\\bin\\snapagent.exe", "x"}}},
        {"processes", {{{"pid", 1200}, {"name", "SnapAgent.exe"}}}}},
       {"\"C:\\Windows\\System32\\powercfg.exe\" /h off"}},
      // It runs as LocalSystem: a copy that a user placed (Program Files lies
      // on another drive) is passed over.
      {"a copy planted in a folder of a user's",
       {{"files",
         {{"C:\\Program Files\\Hollinpack\\bin\\snapagent.exe", "planted"},
          {"C:\\Program Files (x86)\\Hollinpack\\bin\\snapagent.exe", "x"}}},
        {"file_security", {{"C:\\Program Files", {{"owner", "S-1-5-21-1-2-3-1001"}}}}}},
       {"\"C:\\Program Files (x86)\\Hollinpack\\bin\\snapagent.exe\"",
        "\"C:\\Windows\\System32\\powercfg.exe\" /h off"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.desc);
    run({"-d"});
    ASSERT_TRUE(store->wait_until([&] { return vm->records("processes").size() >= c.started.size(); }, 60s));
    EXPECT_EQ(started_commands(*vm), c.started);
    programs.clear();
  }
}

TEST_F(Startup, ReportsRepeatAndTurnAcknowledged) {
  boot();
  store->write("control/zyr/upgrade/upgrade_strategy", "1");
  store->write("control/zyr/heartbeat_rate", "1");
  run({"-d"});
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/memory").size() >= 3; }, 120s));
  const size_t beats_then = values("control/zyr/heartbeat").size();
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/heartbeat").size() >= beats_then + 2; }, 120s));
  // The heartbeat counts on, one value after the other, beside the reports.
  auto beats = values("control/zyr/heartbeat");
  for (size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i], std::to_string(i + 1)) << i;
  // The first report went out plainly, before the host was asked whether it
  // takes acknowledged writes; every later report and heartbeat is acknowledged.
  std::vector<uint32_t> types;
  for (auto &r : store->requests())
    if (r.path() == "control/zyr/memory") types.push_back(r.type);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], uint32_t(sim::xen::XS_WRITE));
  for (size_t i = 1; i < types.size(); ++i) EXPECT_EQ(types[i], uint32_t(sim::xen::XS_WRITE_ACK)) << i;
  size_t strategy_read = 0, first_ack = 0;
  auto requests = store->requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!strategy_read && requests[i].path() == "control/zyr/upgrade/upgrade_strategy") strategy_read = i + 1;
    if (!first_ack && requests[i].type == sim::xen::XS_WRITE_ACK) first_ack = i + 1;
  }
  ASSERT_NE(strategy_read, 0u);
  EXPECT_LT(strategy_read, first_ack);
  EXPECT_EQ(store->read("control/zyr/memory"), "2097152:4194304:2097152:0:0");
  EXPECT_EQ(store->read("control/zyr/mem_swap"), "8388608:3145728:5242880");
}

TEST_F(Startup, DisabledReportsStillHandleAResume) {
  boot();
  store->write("control/zyr/disable_exinfo", "1");
  run({"-d"});
  ASSERT_TRUE(wait_running());
  store->write("control/zyr/driver-resume-flag", "1");
  ASSERT_TRUE(wait_key("control/zyr/driver-resume-flag", "2"));
  EXPECT_TRUE(values("control/zyr/memory").empty());
  // Enabled again by the host: the reports resume.
  store->write("control/zyr/disable_exinfo", "0");
  EXPECT_TRUE(store->wait_until([&] { return !values("control/zyr/memory").empty(); }, 60s));
}

TEST_F(Startup, ResumeHandledByThePollWhenAdaptersDoNotReport) {
  boot({{"processes", {{{"pid", 1200}, {"name", "snapagent.exe"}}}}});
  store->set_read_only("control/zyr/vif", true);
  run({"-d"});
  ASSERT_TRUE(wait_running());
  store->write("control/zyr/driver-resume-flag", "1");
  ASSERT_TRUE(wait_key("control/zyr/driver-resume-flag", "2"));
  // The watcher waited for adapters that never came; the reporting thread's
  // poll answered.
  EXPECT_TRUE(wait_logged("timing_monitor: Resume from hibernate or snapshot."));
  EXPECT_TRUE(wait_key("control/zyr/vss_flag", "0"));
  EXPECT_FALSE(logged(*vm, "do_driver_resume: Resume monitor."));
  EXPECT_EQ(store->read("control/zyr/command_result"), "");
}

TEST_F(Startup, MainLoopRequests) {
  boot();
  run({"-d"});
  ASSERT_TRUE(wait_running());
  store->write("control/zyr/static-info-flag", "1");
  EXPECT_TRUE(wait_key("control/zyr/upgrade/tools_flag", "1"));
  EXPECT_TRUE(wait_key("control/zyr/upgrade/version/info", "1"));

  store->write("control/zyr/completerestore-flag", "3");
  store->write("control/zyr/completerestore-flag", "2");
  ASSERT_TRUE(wait_logged("do_watch_process: Hot migrate restore complete."));
  EXPECT_TRUE(wait_logged("CompleteRestore: Change value successed!"));
  EXPECT_EQ(sim::reg::get_sz(vm->dir(), kInstallKey, "completeRestore"), "1");
  EXPECT_FALSE(logged(*vm, "do_watch_process: Snapshot or hibernate restore complete."));
}

TEST_F(Startup, FailedConnectionEndsTheProcess) {
  const std::string resume = "do_driver_resume: Can not open xenstore.",
                    request = "do_watch_process: _exit handle_xenstore.",
                    reporting = "do_watch_process: _exit handle_xenstore_for_timer.";
  // The connections of start-up open in this order; a failed one ends the
  // process with exactly its own message (the clock setting's goes on).
  struct Case {
    int nth;
    bool exits;
    std::string message;
  } cases[] = {
      {1, true, "do_monitoring: Invalid handle."},
      // The start-up clock setting's own connection: nothing is set, start-up goes on.
      {2, false, "GetTimeOffset: open_xenbus_device failed."},
      {3, true, "do_monitoring: Invalid systime_handle."},
      {4, true, "do_monitoring: Invalid freetime_handle."},
      {5, true, "do_monitoring: Invalid synczone_handle."},
      {6, true, "do_monitoring: Invalid shutdown_handle."},
  };
  auto is_ending = [&](const std::string &m) {
    return m.rfind("do_monitoring: Invalid ", 0) == 0 || m == resume || m == request || m == reporting;
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.nth);
    boot();
    vm->fault("xenbus.open", {c.nth - 1, 1});
    auto &gw = run({"-d"});
    if (c.exits) {
      EXPECT_EQ(gw.wait(60s), 1);
      std::vector<std::string> ending;
      for (auto &m : log_messages(*vm))
        if (is_ending(m)) ending.push_back(m);
      ASSERT_EQ(ending.size(), 1u) << ::testing::PrintToString(ending);
      EXPECT_EQ(ending[0], c.message);
    } else {
      EXPECT_TRUE(store->wait_until([&] { return logged(*vm, c.message); }, 60s) || logged(*vm, c.message));
      EXPECT_TRUE(wait_running());
      EXPECT_TRUE(gw.running());
      EXPECT_TRUE(vm->records("time_set").empty());
    }
    programs.clear();
  }
}

TEST_F(Startup, ReportingConnectionOutlivesTheMainLoop) {
  boot();
  // The loop ends at once; its reporting thread still sends its first reports
  // five seconds later, on a connection the loop's end left open.
  sim::host::Program::Options opts;
  sim::host::Program probe(vm->dir(), sim::host::native_program("monitor_loop_end_probe"), {}, opts);
  EXPECT_TRUE(wait_logged("do_watch_process: CloseHandle."));
  EXPECT_EQ(probe.wait(60s), 0);
  auto memory = values("control/zyr/memory");
  ASSERT_FALSE(memory.empty());
  EXPECT_EQ(memory.front(), "2097152:4194304:2097152:0:0");
  EXPECT_FALSE(logged(*vm, "WriteErrorLog: write failed"));
}

TEST_F(Startup, WindowsPeMode) {
  // Past a 30-second tick: the disk and CPU reports, due at the first report
  // and every sixth tick, are written normally and never in Windows PE mode.
  struct Case {
    const char *option;
    bool reports;
  } cases[] = {{"-d", true}, {"-p", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.option);
    boot();
    auto &gw = run({c.option});
    ASSERT_TRUE(wait_running());
    ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/memory").size() >= 8; }, 120s));
    EXPECT_TRUE(gw.running());
    for (const char *key : {"control/zyr/cpu", "control/zyr/disk"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(!store->changes_of(key).empty(), c.reports);
    }
    programs.clear();
  }
}

TEST_F(Startup, SelfMonitoringLimits) {
  struct Case {
    const char *name;
    sim::json figures;
    bool ends;
  } cases[] = {
      {"512 handles", {{"handles", 512}, {"working_set", 1 << 20}}, false},
      {"513 handles", {{"handles", 513}, {"working_set", 1 << 20}}, true},
      {"300 MiB", {{"handles", 10}, {"working_set", 314572800}}, false},
      {"300 MiB and one byte", {{"handles", 10}, {"working_set", 314572801}}, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"process_figures", {{"guestwatch.exe", c.figures}}}});
    auto &gw = run({"-d"});
    if (c.ends) {
      EXPECT_EQ(gw.wait(60s), 1);
      std::string expected = "do_self_monitoring: resources exceed threshold, handle = " +
                             std::to_string(c.figures["handles"].get<int>()) +
                             ", memory = " + std::to_string(c.figures["working_set"].get<long>());
      EXPECT_TRUE(logged(*vm, expected));
    } else {
      ASSERT_TRUE(wait_running());
      EXPECT_TRUE(gw.running());
      EXPECT_TRUE(logged(*vm, "do_self_monitoring: enter do_self_monitoring"));
    }
    programs.clear();
  }
}

TEST_F(Startup, CrashOfALongProgramPathOnServer2003) {
  // Server 2003 leaves a module path that fills the buffer unterminated; the
  // dump's name is the path cut to 127 characters.
  boot({{"os", {{"name", "Windows Server 2003 R2 Enterprise x64 Edition"}, {"major", 5}, {"minor", 2}, {"build", 3790}}}});
  const std::string folder = "C:\\Program Files (x86)\\Hollinpack\\" + std::string(120 - 35, 'b') + "\\";
  const std::string program = folder + "guestwatch.exe";
  ASSERT_EQ(folder.size(), 120u);
  vm->put_file(folder + "readme.txt", "x");
  auto &gw = run({"-d"}, program,
                 {{"TSAN_OPTIONS", "report_signal_unsafe=0:log_path=" + vm->dir() + "/logs/sanitizer"}});
  ASSERT_TRUE(wait_running());
  gw.signal(SIGSEGV);
  auto rc = gw.wait(60s);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
  EXPECT_TRUE(vm->get_file(program.substr(0, 127)));
  EXPECT_TRUE(logged(*vm, "CreateMiniDump: Create dump file for guestwatch success!"));
}

// The Server 2003-era build on a stock Windows Server 2003 x64, with the
// event log stopped: its entries go to the text log, whose folder Power
// Users may change there.
TEST_F(Startup, Server2003BuildOnAStockServer2003) {
  boot({{"os",
         {{"name", "Windows Server 2003 R2 Enterprise x64 Edition"}, {"major", 5}, {"minor", 2}, {"build", 3790}}}});
  vm->fault("eventlog.register", {0, -1});
  programs.push_back(std::make_unique<sim::host::Program>(vm->dir(), sim::host::native_program("guestwatch_server2003"),
                                                          std::vector<std::string>{"-d"},
                                                          sim::host::Program::Options{kProgramPath, 64, {}}));
  ASSERT_TRUE(wait_running());
  auto lines = text_log(*vm);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Cannot register the event source.");
  EXPECT_TRUE(programs.back()->running());
}

TEST_F(Startup, CrashLeavesADump) {
  boot();
  // Here the filter runs inside the crash signal's handler, where Windows
  // runs it in the crashing thread's exception dispatch: what it calls there
  // is not the program's fault.
  auto &gw = run({"-d"}, kProgramPath,
                 {{"TSAN_OPTIONS", "report_signal_unsafe=0:log_path=" + vm->dir() + "/logs/sanitizer"}});
  ASSERT_TRUE(wait_running());
  gw.signal(SIGSEGV);
  auto rc = gw.wait(60s);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
  EXPECT_TRUE(vm->get_file(std::string(kProgramPath) + ".dmp"));
  EXPECT_TRUE(logged(*vm, "CreateMiniDump: Create dump file for guestwatch success!"));
  EXPECT_TRUE(logged(*vm, "ExceptionFilter: ExceptionFilter exit!"));
}

}  // namespace

// A registration of Setup's shutdown script whose staged script is gone is
// taken out at start, since whatever a user placed at its path would run as
// SYSTEM at the next shutdown; the other scripts keep running in their order.
// So is one whose script lies anywhere but in the root Setup made, held by the
// folder rule: a user's own, in a root made after an administrator deleted
// Setup's, or Setup's root where C:\ was since opened to everyone, who may
// move it aside and put a root of their own at its name.
TEST_F(Startup, GoneShutdownScriptRegistrationIsRemoved) {
  const char kScriptsIni[] = "C:\\Windows\\System32\\GroupPolicy\\Machine\\Scripts\\scripts.ini";
  const char kGptIni[] = "C:\\Windows\\System32\\GroupPolicy\\gpt.ini";
  const std::string registered =
      "[Shutdown]\r\n0CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat\r\n0Parameters=\r\n1CmdLine=a.cmd\r\n"
      "1Parameters=/a\r\n";
  const std::string removed = "[Shutdown]\r\n0CmdLine=a.cmd\r\n0Parameters=/a\r\n";
  const char *gone = "the script is gone", *not_setups = "the script is not in the protected root Setup made";
  struct Case {
    const char *name;
    sim::json machine;
    bool setups_root;  // the root Setup made is there
    bool staged;       // a script is at the registered path
    const char *why;   // why the registration goes, or nullptr when it stays
  } cases[] = {
      {"the script is gone", sim::json::object(), false, false, gone},
      {"the script is staged", sim::json::object(), true, true, nullptr},
      {"a user's script in a root Setup did not make", sim::json::object(), false, true, not_setups},
      {"Setup's root where everyone may rename what C:\\ holds", test_support::RootOpenToEveryone(), true, true,
       not_setups},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.machine);
    vm->put_file(kScriptsIni, registered);
    vm->put_file(kGptIni, "[General]\r\nVersion=5\r\n");
    if (c.setups_root) {
      vm->enter();
      ASSERT_TRUE(test_support::MakeSetupsStagingRoot());
    }
    if (c.staged) vm->put_file("C:\\zyrtools_temp\\pvdriver\\shutdown.bat", "@echo upgrade\r\n");
    run({"-d"});
    // Start-up registers the main loop's watches right after.
    ASSERT_TRUE(wait_key("control/zyr/offline-disk-index", "offline_disk_token"));
    EXPECT_EQ(vm->get_file(kScriptsIni).value_or(""), c.why ? removed : registered);
    EXPECT_EQ(vm->get_file(kGptIni).value_or(""), c.why ? "[General]\r\nVersion=6\r\n" : "[General]\r\nVersion=5\r\n");
    std::vector<std::string> loads;
    for (auto &r : vm->records("module_loads"))
      if (r.value("name", "").find("userenv") != std::string::npos) loads.push_back(r.value("name", ""));
    if (!c.why) {
      EXPECT_TRUE(vm->records("policy_refresh").empty());
      EXPECT_TRUE(loads.empty());
    } else {
      EXPECT_EQ(vm->records("policy_refresh").size(), 1u);
      EXPECT_EQ(loads, std::vector<std::string>{"C:\\Windows\\System32\\userenv.dll"});
      EXPECT_TRUE(logged(*vm, std::string("do_monitoring: Removed the shutdown script entry of "
                                          "C:\\zyrtools_temp\\pvdriver\\shutdown.bat: ") +
                                  c.why));
    }
    programs.clear();
  }
}
