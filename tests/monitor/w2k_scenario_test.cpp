// The Windows 2000 build on a simulated Windows 2000 machine: its options,
// the requests of each connection from start-up on, the host requests of its
// main loop, and its version report from the registry alone.
#include <winsvc.h>

#include <functional>
#include <set>
#include <sstream>

#include "scenario.h"
#include "sim/host/service_runner.h"
#include "sim/host/services.h"
#include "tests/support/junction.h"
#include "tests/support/staging_root.h"
#include "tests/support/stock_security.h"

using namespace monitor_test;

namespace {

const char kW2kProgram[] = "C:\\Program Files\\Hollinpack\\bin\\guestwatch.exe";
const char kW2kLogFile[] = "C:\\Program Files\\Hollinpack\\pvdriver_monitor.log";
const char kPolicyKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Windows 2000 Server SP4 on x86 with the tools installed, and its stock
// security: everyone may rename or replace what C:\ holds.
sim::json win2000(const sim::json &overrides = sim::json::object()) {
  sim::json d = {{"os",
                  {{"name", "Microsoft Windows 2000"},
                   {"major", 5},
                   {"minor", 0},
                   {"build", 2195},
                   {"service_pack", "Service Pack 4"},
                   {"arch", "x86"}}},
                 {"cpus", 2},
                 {"memory_mb", 2048},
                 {"registry", {{kInstallKey, {{"NewVersion", "2.5.0.100"}}}}},
                 {"files", {{kW2kProgram, "x"}}},
                 {"native_programs", {{"guestwatch", "guestwatch_w2k"}}}};
  d.merge_patch(overrides);
  return d;
}

class W2k : public Scenario {
 protected:
  void boot_w2k(const sim::json &overrides = sim::json::object()) { boot(win2000(overrides)); }
  sim::host::Program &run_w2k(const std::vector<std::string> &args) {
    sim::host::Program::Options opts;
    opts.windows_path = kW2kProgram;
    opts.bits = 32;
    programs.push_back(std::make_unique<sim::host::Program>(
        vm->dir(), sim::host::native_program("guestwatch_w2k"), args, opts));
    return *programs.back();
  }
  std::optional<DWORD> dword(const char *key, const char *name) {
    auto v = sim::reg::get_value(vm->dir(), key, name);
    if (!v || v->data.size() != 4) return std::nullopt;
    return DWORD(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | DWORD(v->data[3]) << 24);
  }
  // The text log's lines without their time stamps.
  std::vector<std::string> log_lines() { return text_log(*vm, kW2kLogFile); }
};

// Requests of each connection in the order it opened them, as
// "watch path token" / "write path value" / "read path".
std::vector<std::vector<std::string>> requests_by_connection(sim::xen::XenStore &store) {
  std::vector<int> order;
  std::map<int, std::vector<std::string>> by;
  for (auto &r : store.requests()) {
    std::string text = request_text(r);
    if (text.empty()) continue;
    if (!by.count(r.conn)) order.push_back(r.conn);
    by[r.conn].push_back(text);
  }
  std::vector<std::vector<std::string>> out;
  for (int c : order) out.push_back(by[c]);
  return out;
}

TEST_F(W2k, StartupRequestsOfEachConnection) {
  boot_w2k({{"adapters",
             {{{"index", 11}, {"mac", "00:16:3e:5a:00:01"}, {"ipv4", {"10.0.0.5"}},
               {"counters", {{"out_octets", 5000}, {"in_octets", 7000}, {"out_ucast", 40}, {"in_ucast", 50}}}}}},
            {"cpu_load", 12.5}});
  // A host that takes acknowledged writes, and a real-time clock without an offset.
  store->write("control/zyr/upgrade/upgrade_strategy", "1");
  store->write("vm", "/vm/4f1c");
  store->write("/vm/4f1c/image/dmargs", "-m 2048");
  store->write("/vm/4f1c/rtc/timeoffset", "0");
  auto &gw = run_w2k({"-d"});
  ASSERT_TRUE(store->wait_until(
      [&] { return !values("control/zyr/cpu").empty() && values("control/zyr/hibernate/idletime").size() >= 2; }, 60s));

  auto conns = requests_by_connection(*store);
  // Each connection told by what it asks first (the threads run side by side).
  auto find = [&](const std::string &first, const std::string &second) {
    for (auto &c : conns)
      if (!c.empty() && c[0] == first && (second.empty() || (c.size() > 1 && c[1] == second))) return c;
    return std::vector<std::string>{};
  };
  // The hibernation mapping thread's connection asks nothing until the tray
  // program speaks.
  ASSERT_EQ(conns.size(), 9u) << ::testing::PrintToString(conns);
  // Main: the hot-plug feature (not on Windows 2000), start-up writes and the
  // loop's watches. The registrations' events come in among the start-up
  // writes' replies, which take them: the loop waits for the host's next change.
  EXPECT_EQ(find("write control/zyr/cpuhotplug_feature 0", "watch control/zyr/static-info-flag staticInfoToken"),
            (std::vector<std::string>{
                "write control/zyr/cpuhotplug_feature 0",
                "watch control/zyr/static-info-flag staticInfoToken",
                "watch control/zyr/completerestore-flag 0",
                "write control/zyr/windows_flag 1",
                "write control/zyr/pvdriver-version 2.5.0.100",
                "write control/zyr/upgrade/version/pvdriver 2.5.0.100",
            }));
  // The shutdown and hibernation watchers' two each: the watch, and the read
  // its first event asks.
  EXPECT_EQ(find("watch control/shutdown 0", ""), std::vector<std::string>{"watch control/shutdown 0"});
  EXPECT_EQ(find("read control/shutdown", ""), std::vector<std::string>{"read control/shutdown"});
  EXPECT_EQ(find("watch control/zyr/hibernate_flag zyrtoken", ""),
            std::vector<std::string>{"watch control/zyr/hibernate_flag zyrtoken"});
  EXPECT_EQ(find("read control/zyr/hibernate_flag", ""), std::vector<std::string>{"read control/zyr/hibernate_flag"});
  // The start-up clock setting's own, last before the main loop.
  EXPECT_EQ(find("read vm", ""),
            (std::vector<std::string>{"read vm", "read /vm/4f1c/image/dmargs", "read /vm/4f1c/rtc/timeoffset"}));
  // The main loop's requests.
  EXPECT_EQ(find("write control/zyr/windows_flag 1", "write control/zyr/cpuhotplug_feature 0"),
            (std::vector<std::string>{"write control/zyr/windows_flag 1", "write control/zyr/cpuhotplug_feature 0",
                                      "write control/zyr/hostname GUEST-01"}));
  // Idle time every 5 s, plainly, and the host never asked whether it takes
  // acknowledged writes.
  auto idle = find("write control/zyr/hibernate/idletime 5", "");
  ASSERT_GE(idle.size(), 2u);
  EXPECT_EQ(
      std::vector<std::string>(idle.begin(), idle.begin() + 2),
      (std::vector<std::string>{"write control/zyr/hibernate/idletime 5", "write control/zyr/hibernate/idletime 10"}));
  for (auto &c : conns)
    for (auto &r : c) EXPECT_EQ(r.find("upgrade_strategy"), std::string::npos) << r;
  const std::vector<std::string> reporting_conn = find("write control/zyr/vm_state running", "");
  EXPECT_NE(gw.output().find("Not support cpu hotplug\n"), std::string::npos) << gw.output();
  // Reporting: the running flags after 5 s, then adapters, memory, disks, CPU.
  std::vector<std::string> reporting(reporting_conn.begin(), reporting_conn.begin() + std::min<size_t>(reporting_conn.size(), 2));
  EXPECT_EQ(reporting, (std::vector<std::string>{"write control/zyr/vm_state running",
                                                 "write control/zyr/monitor-service-flag true"}));
  std::vector<std::string> reports;
  for (auto &r : reporting_conn)
    if (r.rfind("write ", 0) == 0 && r.find("control/zyr/") != std::string::npos && reports.size() < 6)
      reports.push_back(r.substr(0, r.find(' ', 6)));
  EXPECT_EQ(reports, (std::vector<std::string>{"write control/zyr/vm_state", "write control/zyr/monitor-service-flag",
                                               "write control/zyr/vif", "write control/zyr/memory",
                                               "write control/zyr/disk", "write control/zyr/cpu"}));
  EXPECT_EQ(store->read("control/zyr/vif"), "[00:16:3e:5a:00:01-10.0.0.5-<5000:7000>-<40:50>]");
  EXPECT_EQ(store->read("control/zyr/memory"), "1048576:2097152");
  EXPECT_EQ(store->read("control/zyr/cpu"), "0:12.50;1:12.50;");
  // What the current build writes and this one does not.
  for (const char *absent :
       {"control/zyr/mem_swap", "control/zyr/vif_extra1", "control/zyr/netinfo", "control/zyr/osinfo",
        "control/zyr/guest_feature", "control/zyr/heartbeat", "control/zyr/driver-resume-flag",
        "control/zyr/vifhotplug_feature", "control/zyr/clock/rtc_timezone"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(store->read(absent), std::nullopt);
  }
  for (auto &r : store->requests()) EXPECT_NE(r.type, uint32_t(sim::xen::XS_WRITE_ACK)) << r.path();

  EXPECT_EQ(*sim::reg::get_sz(vm->dir(), kInstallKey, "rebootFlag"), "true");
  EXPECT_EQ(sim::reg::get_value(vm->dir(), kInstallKey, "installflag"), std::nullopt);
  // No text log where everyone may replace Program Files (TextLogOnEachWindows).
  EXPECT_FALSE(vm->get_file(kW2kLogFile).has_value());
  // No offset: the local time taken as UTC, and the marker made.
  ASSERT_EQ(vm->records("time_set").size(), 1u);
  EXPECT_EQ(vm->records("time_set")[0]["how"], "system");
  EXPECT_TRUE(sim::reg::key_exists(vm->dir(), std::string(kInstallKey) + "\\SetTime"));
  ASSERT_TRUE(store->wait_until([&] { return vm->records("processes").size() >= 1; }, 60s));
  EXPECT_EQ(started_commands(*vm), std::vector<std::string>{"\"C:\\Windows\\System32\\powercfg.exe\" /h off"});
  EXPECT_TRUE(gw.running());
}

TEST_F(W2k, HostRequestsOfTheMainLoop) {
  boot_w2k();
  auto &gw = run_w2k({"-d"});
  ASSERT_TRUE(wait_running());
  size_t first = store->requests().size();
  store->write("control/zyr/static-info-flag", "1");
  ASSERT_TRUE(wait_key("control/zyr/upgrade/version/info", "1"));
  ASSERT_TRUE(store->wait_until([&] { return values("control/zyr/hostname").size() >= 2; }, 60s));
  // The answer, on the loop's request connection (the one that wrote tools_flag).
  auto all = store->requests();
  int loop = -1;
  for (size_t i = first; i < all.size() && loop < 0; ++i)
    if (all[i].path() == "control/zyr/upgrade/tools_flag") loop = all[i].conn;
  std::vector<std::string> answer;
  for (size_t i = first; i < all.size(); ++i)
    if (all[i].conn == loop && all[i].type == sim::xen::XS_WRITE)
      answer.push_back(all[i].path() + " " +
                       std::string(all[i].bytes.begin() + 16 + all[i].path().size() + 1, all[i].bytes.end()));
  EXPECT_EQ(answer,
            (std::vector<std::string>{
                "control/zyr/pvdriver-version 2.5.0.100", "control/zyr/upgrade/version/pvdriver 2.5.0.100",
                "control/zyr/upgrade/tools_flag 1", "control/zyr/upgrade/version/info 1", "control/zyr/windows_flag 1",
                "control/zyr/cpuhotplug_feature 0", "control/zyr/hostname GUEST-01"}));
  for (const char *value : {"2", "0", "11"}) {
    SCOPED_TRACE(value);
    size_t reads = 0;
    for (auto &r : store->requests()) reads += r.path() == "control/zyr/completerestore-flag";
    store->write("control/zyr/completerestore-flag", value);
    ASSERT_TRUE(store->wait_until(
        [&] {
          size_t n = 0;
          for (auto &r : store->requests()) n += r.path() == "control/zyr/completerestore-flag";
          return n > reads;  // the loop read it
        },
        60s));
    EXPECT_EQ(sim::reg::get_value(vm->dir(), kInstallKey, "completeRestore"), std::nullopt);
  }
  store->write("control/zyr/completerestore-flag", "1");
  ASSERT_TRUE(store->wait_until(
      [&] { return sim::reg::get_value(vm->dir(), kInstallKey, "completeRestore").has_value(); }, 60s));
  EXPECT_EQ(sim::reg::get_value(vm->dir(), kInstallKey, "completeRestore")->data.size(), 2u);  // "1", no NUL
  EXPECT_TRUE(gw.running());
}

TEST_F(W2k, VersionFromTheRegistryAlone) {
  struct Case {
    const char *name;
    sim::json install_key;  // null: no key
    std::string version;
  } cases[] = {
      {"NewVersion first", {{"NewVersion", "2.5.0.100"}, {"VersionInfo", "2.4.0.1"}}, "2.5.0.100"},
      {"VersionInfo without NewVersion", {{"VersionInfo", "2.4.0.1"}}, "2.4.0.1"},
      {"neither", sim::json::object(), ""},
      {"no install-state key", nullptr, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json d = win2000();
    if (c.install_key.is_null()) d["registry"].erase(kInstallKey);
    else d["registry"][kInstallKey] = c.install_key;
    // version.ini would give another text: it is not read.
    d["files"]["C:\\Program Files\\Hollinpack\\bin\\version.ini"] = "ZYRPVDRIVERTOOLS1.3.0.215\r\n";
    boot(d);
    run_w2k({"-d"});
    ASSERT_TRUE(store->wait_until([&] { return !values("control/zyr/upgrade/version/pvdriver").empty(); }, 60s));
    EXPECT_EQ(values("control/zyr/pvdriver-version"), std::vector<std::string>{c.version});
    EXPECT_EQ(values("control/zyr/upgrade/version/pvdriver"), std::vector<std::string>{c.version});
    programs.clear();
  }
}

TEST_F(W2k, InstallAndUninstallSwitchTheUacPolicy) {
  boot_w2k({{"registry", {{kPolicyKey, {{"EnableLUA", 1}, {"FilterAdministratorToken", 1}}}}}});
  auto &install = run_w2k({"-i"});
  EXPECT_EQ(install.wait(60s), 0);
  EXPECT_NE(install.output().find("Change value successed!\n"), std::string::npos) << install.output();
  EXPECT_EQ(dword(kPolicyKey, "EnableLUA"), 0u);
  EXPECT_EQ(dword(kPolicyKey, "FilterAdministratorToken"), 0u);
  EXPECT_TRUE(sim::reg::key_exists(vm->dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\GuestWatch"));

  auto &uninstall = run_w2k({"-u"});
  EXPECT_EQ(uninstall.wait(60s), 0);
  EXPECT_EQ(dword(kPolicyKey, "EnableLUA"), 1u);
  EXPECT_EQ(dword(kPolicyKey, "FilterAdministratorToken"), 0u);
  EXPECT_FALSE(sim::reg::key_exists(vm->dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\GuestWatch"));

  // Without the policy key the install goes on.
  boot_w2k();
  auto &plain = run_w2k({"-i"});
  EXPECT_EQ(plain.wait(60s), 0);
  EXPECT_NE(plain.output().find("Open the key failed!\n"), std::string::npos) << plain.output();
  EXPECT_TRUE(sim::reg::key_exists(vm->dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\GuestWatch"));
}

// The monitor ends its process once a hibernation or a power action was
// started, and when its store goes away; the service control manager brings
// it back.
TEST_F(W2k, InstalledServiceIsRestartedWhenItsProcessEnds) {
  boot_w2k();
  EXPECT_EQ(run_w2k({"-i"}).wait(60s), 0);
  sim::json recovery;
  for (auto &r : vm->records("services"))
    if (r["op"] == "failure_actions") recovery = r;
  ASSERT_FALSE(recovery.is_null());
  EXPECT_EQ(recovery["name"], "GuestWatch");
  ASSERT_EQ(recovery["actions"].size(), 3u);
  for (auto &a : recovery["actions"]) {
    EXPECT_EQ(a["type"], 1);  // restart
    EXPECT_EQ(a["delay_ms"], 10000);
  }
  EXPECT_EQ(recovery["reset_period_s"], 86400);

  sim::host::ServiceRunner gw(vm->dir(), "GuestWatch");
  ASSERT_TRUE(gw.started());
  ASSERT_TRUE(wait_running());
  struct Case {
    const char *name;
    std::function<void()> end;
  } cases[] = {
      {"a started hibernation", [&] { store->write("control/shutdown", "hibernate"); }},
      {"a lost store", [&] { store->disconnect_all(); }},
  };
  int starts = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t flags = values("control/zyr/monitor-service-flag").size();
    c.end();
    ASSERT_TRUE(store->wait_until([&] { return gw.starts() == starts + 1; }, 60s));
    ++starts;
    EXPECT_TRUE(wait_key("control/zyr/monitor-service-flag", "true", flags));
  }
  ASSERT_EQ(vm->records("suspend").size(), 1u);
  EXPECT_EQ(vm->records("suspend")[0]["hibernate"], true);
}

// Stop and shutdown alike stop the service; the host is not told. The
// service runs whatever the BIOS maker.
TEST_F(W2k, ServiceControlsWriteNothing) {
  for (DWORD control : {DWORD(SERVICE_CONTROL_SHUTDOWN), DWORD(SERVICE_CONTROL_STOP)}) {
    SCOPED_TRACE(control);
    boot_w2k({{"bios", {{"manufacturer", "Phoenix Technologies LTD"}}}});
    ASSERT_EQ(run_w2k({"-i"}).wait(60s), 0);
    auto gw = sim::host::start_service(vm->dir(), "GuestWatch");
    ASSERT_TRUE(gw);
    ASSERT_TRUE(wait_running());
    ASSERT_TRUE(sim::host::send_service_control(vm->dir(), "GuestWatch", control));
    EXPECT_EQ(gw->wait(60s), 0);
    EXPECT_EQ(sim::host::service_state(vm->dir(), "GuestWatch"), DWORD(SERVICE_STOPPED));
    EXPECT_EQ(values("control/zyr/monitor-service-flag"), std::vector<std::string>{"true"});
    EXPECT_NE(gw->output().find("Entering service_main\n"), std::string::npos) << gw->output();
    programs.clear();
  }
}

// A power action that was started ends the monitor; a request that is not
// carried out leaves the watcher waiting. (A root that keeps the text log and
// Setup's staging root.)
TEST_F(W2k, StartedRebootEndsTheMonitor) {
  boot_w2k(test_support::RootAsOnXp());
  vm->enter();
  ASSERT_TRUE(test_support::MakeSetupsStagingRoot());
  vm->put_file("C:\\zyrtools_temp\\pvdriver\\shutdown.bat", "@echo upgrade\r\n");
  auto &gw = run_w2k({"-d"});
  ASSERT_TRUE(wait_running());
  store->write("control/shutdown", "sleep");
  ASSERT_TRUE(store->wait_until(
      [&] {
        size_t reads = 0;
        for (auto &r : store->requests()) reads += r.type == sim::xen::XS_READ && r.path() == "control/shutdown";
        return reads >= 2;
      },
      60s));
  EXPECT_TRUE(gw.running());
  EXPECT_TRUE(vm->records("exit_windows").empty());
  store->write("control/shutdown", "reboot");
  EXPECT_EQ(gw.wait(60s), 1);
  ASSERT_EQ(vm->records("exit_windows").size(), 1u);
  EXPECT_EQ(vm->records("exit_windows")[0]["flags"], 6);
  EXPECT_NE(gw.output().find("event shutdown\n"), std::string::npos) << gw.output();
  // The staged upgrade script: "patching" for the host, and a line in the text log.
  EXPECT_EQ(values("control/zyr/vm_state"), (std::vector<std::string>{"running", "patching"}));
  auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "vm_patching"), 1) << ::testing::PrintToString(lines);
  EXPECT_NE(gw.output().find("InitiateSystemShutdownEx succeeded\n"), std::string::npos) << gw.output();
  // Taken, the request is cleared: the next start does not reboot again.
  EXPECT_EQ(values("control/shutdown"), (std::vector<std::string>{"sleep", "reboot", ""}));
}

// The handshake with the tray program as the Windows 2000 build runs it: the
// same answers, nothing said about them on the console.
TEST_F(W2k, HibernationHandshakeWithTheTrayProgram) {
  boot_w2k({{"processes", {{{"pid", 2400}, {"name", "QxZYRUpgrade.exe"}, {"path", "C:\\QX\\QxZYRUpgrade.exe"}}}}});
  auto &gw = run_w2k({"-d"});
  ASSERT_TRUE(wait_running());
  tray_agrees_to_hibernate();
  for (const char *said : {"hibernate", "choose_flag", "g_hibernateFlag"})
    EXPECT_EQ(gw.output().find(said), std::string::npos) << gw.output();
  EXPECT_TRUE(gw.running());
}

// The hot-plug watcher's console lines: each accepted event, and its last.
TEST_F(W2k, CpuHotplugConsoleLines) {
  boot_w2k({{"os", {{"name", "Windows Server 2008 R2 Datacenter"}}}, {"cpus", 2}});
  auto &gw = run_w2k({"-d"});
  ASSERT_TRUE(wait_running());
  EXPECT_NE(gw.output().find("OS Windows Server 2008 R2 Datacenter Supported\n"), std::string::npos) << gw.output();
  for (int i = 0; i < 2; ++i) store->write("cpu/" + std::to_string(i) + "/availability", "online");
  store->write("control/zyr/cpuhotplug_flag", "1");
  store->write("control/zyr/cpu_hotplug", "1");
  ASSERT_TRUE(wait_key("control/zyr/cpuhotplug_flag", "0", 1));
  ASSERT_TRUE(wait_key("control/zyr/cpu_hotplug", "0"));
  EXPECT_NE(gw.output().find("event cpuhotplug\n"), std::string::npos) << gw.output();
  // Its watch connection lost, the watcher ends the monitor.
  int conn = -1;
  for (auto &w : store->watches())
    if (w.second == "control/zyr/cpu_hotplug") conn = w.first;
  ASSERT_GE(conn, 0);
  store->disconnect(conn);
  EXPECT_EQ(gw.wait(60s), 1);
  EXPECT_NE(gw.output().find("do_watch_cpuhotplug out\n"), std::string::npos) << gw.output();
}

TEST_F(W2k, CpuHotplugOnWindowsServer2008R2DatacenterOnly) {
  struct Case {
    const char *edition;
    const char *feature;
  } cases[] = {
      {"Windows Server 2008 R2 Datacenter", "1"},
      {"Windows Server 2008 R2 Enterprise", "0"},
      {"Windows Server 2016 Datacenter", "0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.edition);
    boot_w2k({{"os", {{"name", c.edition}}}});
    run_w2k({"-d"});
    ASSERT_TRUE(wait_running());
    EXPECT_EQ(values("control/zyr/cpuhotplug_feature").front(), c.feature);
    bool watched = false;
    for (auto &w : store->watches()) watched = watched || w.second == "control/zyr/cpu_hotplug";
    EXPECT_EQ(watched, std::string(c.feature) == "1");
    programs.clear();
  }
}

TEST_F(W2k, UsageAndLogFileSizeAtStart) {
  struct Case {
    const char *name;
    size_t size;
    bool shell_fails;
    bool stock_root;  // everyone may replace what C:\ holds
    bool kept;
  } cases[] = {
      {"10240 bytes stay", 10240, false, false, true},
      {"10241 bytes go", 10241, false, false, false},
      {"no Program Files folder from the shell", 10241, true, false, true},
      {"10241 bytes stay where everyone may replace Program Files", 10241, false, true, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k(c.stock_root ? sim::json::object() : test_support::RootAsOnXp());
    vm->put_file(kW2kLogFile, std::string(c.size, 'x'));
    if (c.shell_fails) vm->fault("shell.special_folder", {0, -1});
    auto &p = run_w2k({"-x"});
    EXPECT_EQ(p.wait(60s), 1);
    EXPECT_NE(p.output().find("\nOptions:\n -d run in foreground\n -s run as service\n -i install service\n"
                              " -u uninstall service\n -o remove the old .NET service\n"),
              std::string::npos)
        << p.output();
    auto content = vm->get_file(kW2kLogFile);
    EXPECT_EQ(content.has_value(), c.kept);
    if (content) EXPECT_EQ(content->size(), c.size);
    programs.clear();
  }
}

// The text log on each Windows the build runs on, as it comes: on Windows
// 2000, whose C:\ lets everyone rename or replace Program Files, the monitor
// writes no line there, and its console lines and reports go on; where an
// administrator gave the root XP's entries, and on a 32-bit XP, whose Power
// Users may change Program Files (and make themselves administrators
// anyway), it writes them.
TEST_F(W2k, TextLogOnEachWindows) {
  const std::vector<std::string> lines = {"Start Set Time RtcOffSet 0", "End Set Time RtcOffSet 0", "vm_running",
                                          "monitor-service-flag is true"};
  struct Case {
    const char *name;
    sim::json machine;
    bool written;
  } cases[] = {
      {"stock Windows 2000", sim::json::object(), false},
      {"Windows 2000 whose root has XP's entries", test_support::RootAsOnXp(), true},
      {"Windows XP",
       {{"os",
         {{"name", "Microsoft Windows XP Professional"},
          {"minor", 1},
          {"build", 2600},
          {"service_pack", "Service Pack 3"}}}},
       true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k(c.machine);
    store->write("vm", "/vm/4f1c");
    store->write("/vm/4f1c/rtc/timeoffset", "0");
    auto &gw = run_w2k({"-d"});
    ASSERT_TRUE(wait_running());
    ASSERT_TRUE(store->wait_until([&] { return store->read("control/zyr/memory").has_value(); }, 60s));
    EXPECT_EQ(log_lines(), c.written ? lines : std::vector<std::string>{});
    EXPECT_EQ(vm->get_file(kW2kLogFile).has_value(), c.written);
    EXPECT_NE(gw.output().find("Not support cpu hotplug\n"), std::string::npos) << gw.output();
    EXPECT_TRUE(gw.running());
    programs.clear();
  }
}

// Where Windows lives on another drive, C:\Program Files is a folder any
// user may make, and empty and make a junction to a folder of the
// administrators: the monitor neither deletes the log it finds there for its
// size at start nor appends its lines to it.
TEST_F(W2k, TextLogNotWrittenWhereAUserCouldRepointTheWay) {
  const std::string vault = "C:\\ProgramData\\vault", theirs = vault + "\\Hollinpack\\pvdriver_monitor.log";
  const std::string big(10341, 'a');
  boot_w2k({{"windows_dir", "D:\\WINNT"},
            {"files", {{kW2kProgram, nullptr}, {vault + "\\Hollinpack\\bin\\guestwatch.exe", "x"}, {theirs, big}}},
            {"file_security",
             {{"C:\\Program Files", {{"owner", "S-1-5-21-1-2-3-1001"}}},
              {vault,
               {{"owner", "Administrators"},
                {"dacl", {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}}, {{"sid", "Administrators"}, {"mask", 0x1F01FF}}}}}}}}});
  vm->enter();
  ASSERT_TRUE(test_support::MakeJunction("C:\\Program Files", vault));
  auto &gw = run_w2k({"-d"});
  ASSERT_TRUE(wait_running());
  // The reports follow the lines "vm_running" and "monitor-service-flag is true".
  ASSERT_TRUE(store->wait_until([&] { return store->read("control/zyr/memory").has_value(); }, 60s));
  auto now = vm->get_file(theirs);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(*now == big) << "now " << now->size() << " bytes: " << now->substr(0, 60);
  EXPECT_TRUE(gw.running());
}

// The reporting thread waits for a reply the store lost: the monitor ends,
// for the service's recovery to start it afresh, instead of reporting no more.
TEST_F(W2k, LostReplyOnTheReportingConnectionEndsTheMonitor) {
  // Ten minutes of the machine's time pass in about a second.
  boot_w2k({{"time_scale", 500}});
  auto &gw = run_w2k({"-d"});
  ASSERT_TRUE(store->wait_until([&] { return !values("control/zyr/memory").empty(); }, 60s));
  store->miss_reply(sim::xen::XS_WRITE, "control/zyr/memory");
  EXPECT_EQ(gw.wait(120s), 1);
  EXPECT_NE(gw.output().find("\nNo answer from XenStore for "), std::string::npos) << gw.output();
}

TEST_F(W2k, ConnectionThatDoesNotOpenEndsTheProcess) {
  struct Case {
    const char *name;
    int after, times;
    std::set<std::string> lines;  // the lines it may print besides the device paths
  } cases[] = {
      {"main connection", 0, 1, {}},
      {"shutdown watch", 1, 1, {}},
      // The shutdown watcher's second connection and the hibernation watch
      // end it silently; the idle thread's, the hibernation watcher's second
      // and the main loop's open side by side with them.
      {"later connections",
       2,
       3,
       {"open_xenbus_device error ... ", "do_watch_hibernation can not open xenstore", " failed to open xenstore"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_w2k();
    vm->fault("xenbus.open", {c.after, c.times});
    auto &gw = run_w2k({"-d"});
    EXPECT_EQ(gw.wait(60s), 1);
    std::istringstream out(gw.output());
    for (std::string line; std::getline(out, line);)
      if (line.rfind("path=", 0) != 0) EXPECT_EQ(c.lines.count(line), 1u) << line;
    programs.clear();
  }
}

}  // namespace
