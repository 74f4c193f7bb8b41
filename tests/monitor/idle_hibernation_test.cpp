// Idle time and the hibernation handshake, in-process against the machine's
// named objects and store, with the test playing the tray program; the
// Windows 2000 build's differences through its build table.
#include <windows.h>

#include <atomic>
#include <thread>

#include "monitor/requests/hibernation.h"
#include "monitor/requests/idle_time.h"
#include "monitor/requests/shared_sections.h"
#include "monitor/base/monitor_state.h"
#include "in_process.h"

using namespace monitor_test;
using namespace std::chrono_literals;

namespace {

// Exercises the monitor's idle-time and hibernation reporting. The fixture boots a simulated
// machine, zeroes the shared counters and flags, opens the named mutex and section through the
// monitor's own functions, and maps the section so the test can write into it under the mutex, as
// the tray program would. Tests then drive single ticks of the idle and hibernation loops, the
// hibernate-request watcher and the idle-time writer. They check section text, store keys and
// requests, logged and printed messages, and shared values. Build differences come from pointing
// g_reportBuild at another build table after boot.
const char kIdleMutex[] = "Global\\UserIdleMutexFlag";
const char kIdleSection[] = "Global\\UserIdleFileMappingObject";
const char kHibMutex[] = "Global\\HibernationMutexFlag";
const char kHibSection[] = "Global\\HibernationFileMappingObject";
// Compared by address, not by text, to mark a case where the host removed control/choose_flag, as
// distinct from nullptr, which leaves the key as the toolstack made it.
const char kRemoved[] = "<removed>";

// Shares with the monitor the named objects and the process-wide shared values, which outlive each
// machine.
class Shared : public InProcess {
 protected:
  // The shared values are process-wide, so they are zeroed on every boot to keep one test's or
  // case's values from reaching the next.
  void boot(const sim::json &overrides = sim::json::object()) {
    InProcess::boot(overrides);
    WriteShared(&g_idleTime, 0);
    WriteShared(&g_idleAckWrite, 0);
    WriteShared(&g_idleAckProbed, 0);
    WriteShared(&g_hibernateFlag, 0);
    WriteShared(&g_restartvda, 0);
    WriteShared(&g_disable_exinfo, 0);
  }
  // The monitor's objects, and the view the tray program writes through.
  void objects(const char *mutex_name, const char *section_name) {
    mutex = OpenOrCreateMutex(mutex_name);
    section = OpenOrCreateFileMapping(section_name);
    ASSERT_TRUE(mutex && section);
    view = static_cast<char *>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kSharedSectionSize));
    ASSERT_TRUE(view);
  }
  // Zeroes the whole section before copying, so the n bytes decide whether a NUL follows the text:
  // "active" with n = 6 leaves the byte after it zero anyway, while "actives" with n = 8 adds a
  // character.
  void tray_writes(const void *bytes, size_t n) {
    ASSERT_EQ(WaitForSingleObject(mutex, 60000), WAIT_OBJECT_0);
    memset(view, 0, kSharedSectionSize);
    memcpy(view, bytes, n);
    ReleaseMutex(mutex);
  }
  // Copies the terminating NUL as well.
  void tray_writes(const char *text) { tray_writes(text, strlen(text) + 1); }
  // Stops at the first NUL, or at the end of the section if it holds none.
  std::string section_text() { return std::string(view, strnlen(view, kSharedSectionSize)); }
  // Handles are nulled after closing because a test may call TearDown itself before the framework
  // calls it again.
  void TearDown() override {
    if (view) UnmapViewOfFile(view);
    if (section) CloseHandle(section);
    if (mutex) CloseHandle(mutex);
    view = nullptr;
    section = mutex = nullptr;
    InProcess::TearDown();
  }
  void idle_report_waits_without_the_mutex();
  HANDLE mutex = nullptr, section = nullptr;
  char *view = nullptr;
};

// Opening each object a second time has to show up as one create record and one open record, both
// with inheritance off.
TEST_F(Shared, ObjectsGetAnExplicitDaclAndAreNotInherited) {
  boot();
  objects(kIdleMutex, kIdleSection);
  HANDLE again = OpenOrCreateMutex(kIdleMutex);
  HANDLE section_again = OpenOrCreateFileMapping(kIdleSection);
  ASSERT_TRUE(again && section_again);
  CloseHandle(again);
  CloseHandle(section_again);
  const sim::json full = 0x10000000;  // GENERIC_ALL
  struct Expect {
    const char *kind;
    unsigned interactive_mask;
  } expects[] = {{"mutex", 0x00100001}, {"section", 0x6}};
  for (auto &e : expects) {
    SCOPED_TRACE(e.kind);
    std::vector<sim::json> created, opened;
    for (auto &r : vm->records("named_objects"))
      if (r["kind"] == e.kind) (r["op"] == "create" ? created : opened).push_back(r);
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(created[0]["inherit"], false);
    EXPECT_EQ(opened[0]["inherit"], false);
    sim::json dacl = created[0]["security"]["dacl"];
    ASSERT_TRUE(dacl.is_array());
    EXPECT_EQ(dacl, (sim::json{{{"type", "allow"}, {"mask", full}, {"sid", "S-1-5-18"}},
                               {{"type", "allow"}, {"mask", full}, {"sid", "S-1-5-32-544"}},
                               {{"type", "allow"}, {"mask", e.interactive_mask}, {"sid", "S-1-5-4"}}}));
  }
  // A freshly created section holds only zeros.
  EXPECT_EQ(std::string(view, kSharedSectionSize), std::string(kSharedSectionSize, '\0'));
}

// Each tick without activity adds 5 to the reported idle time. Only text that is exactly "active"
// up to its NUL resets it, so "actives" and "activ" go on counting (0 to 5 to 10), while
// "active\0junk" resets.
TEST_F(Shared, IdleTicksCountFromTheLastActivity) {
  struct Tick {
    const char *tray;  // written before the tick; nullptr: nothing
    size_t tray_len;
    const char *reported;
  } ticks[] = {
      {"active", 7, "0"},     {nullptr, 0, "5"},    {nullptr, 0, "10"},          {"active", 7, "0"},
      {"actives", 8, "5"},    {"activ", 6, "10"},   {"active\0junk", 12, "0"},   {nullptr, 0, "5"},
  };
  boot();
  objects(kIdleMutex, kIdleSection);
  for (auto &t : ticks) {
    if (t.tray) tray_writes(t.tray, t.tray_len);
    ASSERT_TRUE(IdleTick(mutex, view, h));
    EXPECT_EQ(store->read("control/zyr/hibernate/idletime"), t.reported);
  }
  std::vector<std::string> expected;
  for (auto &t : ticks) expected.push_back(t.reported);
  // The store's history has to match the per-tick values, so each tick writes exactly once.
  EXPECT_EQ(values_of(*store, "control/zyr/hibernate/idletime"), expected);

  // Reports off: the counter runs and activity is cleared, nothing is written.
  WriteShared(&g_disable_exinfo, 1);
  tray_writes("active");
  ASSERT_TRUE(IdleTick(mutex, view, h));
  ASSERT_TRUE(IdleTick(mutex, view, h));
  EXPECT_EQ(section_text(), "");
  EXPECT_EQ(ReadShared(&g_idleTime), 5);
  EXPECT_EQ(values_of(*store, "control/zyr/hibernate/idletime").size(), expected.size());
}

TEST_F(Shared, TheIdleReportWaitsForTheStoreWithoutTheMutex) {
  for (const ReportBuild *build : {&kCurrentBuild, &kWin2000Build}) {
    SCOPED_TRACE(build->name);
    boot();
    g_reportBuild = build;
    idle_report_waits_without_the_mutex();
    TearDown();
  }
}

// With the store silent, the tick's idletime write gets no reply. The test then takes the mutex
// while the tick has not finished, which shows the write happens after the mutex is released.
// disconnect_all ends the wait so the thread can be joined.
void Shared::idle_report_waits_without_the_mutex() {
  objects(kIdleMutex, kIdleSection);
  store->set_silent(true);
  std::atomic<bool> done{false};
  std::thread tick([&] {
    IdleTick(mutex, view, h);
    done = true;
  });
  ASSERT_TRUE(store->wait_until(
      [&] {
        for (auto &r : store->requests())
          if (r.path() == "control/zyr/hibernate/idletime") return true;
        return false;
      },
      60s));
  // The tray program gets the mutex while the monitor waits for the store.
  EXPECT_EQ(WaitForSingleObject(mutex, 60000), WAIT_OBJECT_0);
  EXPECT_FALSE(done);
  ReleaseMutex(mutex);
  store->disconnect_all();
  tick.join();
}

// The tray side takes the mutex on the test thread, so the tick cannot get it. It returns FALSE,
// still advances the counter to 5 and writes nothing.
TEST_F(Shared, AHeldMutexCostsOneTickAndAnAbandonedOneIsTaken) {
  boot();
  objects(kIdleMutex, kIdleSection);
  // The tray program holds the mutex and does not let go.
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  std::atomic<int> result{-1};
  std::thread tick([&] { result = IdleTick(mutex, view, h); });
  EXPECT_TRUE(store->wait_until([&] { return result != -1; }, 60s));
  ReleaseMutex(mutex);
  tick.join();
  EXPECT_EQ(result, FALSE);
  EXPECT_EQ(ReadShared(&g_idleTime), 5);
  EXPECT_FALSE(store->read("control/zyr/hibernate/idletime"));

  // The tray program ended while it held the mutex: the monitor owns it then.
  tray_writes("active");
  // Makes the next wait on the mutex report it as abandoned. The tick still takes it and reads
  // "active", so it reports 0.
  vm->fault("mutex.abandoned", {0, 1});
  std::thread abandoned([&] { result = IdleTick(mutex, view, h); });
  abandoned.join();
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(store->read("control/zyr/hibernate/idletime"), "0");
  // ... and released it again.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  ReleaseMutex(mutex);
}

// g_hibernateFlag set with stale text in the section: the tick replaces the text with the
// 15-character "hibernate_ready" and clears the flag, and every byte after that word is zero.
TEST_F(Shared, HandshakeWithTheTrayProgram) {
  boot();
  objects(kHibMutex, kHibSection);
  ChoiceLog log;
  memset(&log, 0, sizeof(log));
  WriteShared(&g_idleTime, 40);
  WriteShared(&g_hibernateFlag, 1);
  tray_writes("stale text");
  ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
  EXPECT_EQ(section_text(), "hibernate_ready");
  EXPECT_EQ(ReadShared(&g_hibernateFlag), 0);
  EXPECT_EQ(std::string(view + 15, kSharedSectionSize - 15), std::string(kSharedSectionSize - 15, '\0'));

  // Without a NUL right after it, the text is not the tray program's answer.
  tray_writes("hibernate_startX");
  ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
  EXPECT_EQ(section_text(), "hibernate_startX");
  EXPECT_TRUE(values_of(*store, "control/choose_flag").empty());

  // The user chose: no write, and the message comes once per value.
  tray_writes("hibernate_start");
  store->write("control/choose_flag", "0");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
  store->write("control/choose_flag", "1");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
  EXPECT_EQ(count_logged("create_hibernation_mapping_thread: The value of control/choose_flag is  0 or 1 or null, is 0."),
            1u);
  EXPECT_EQ(count_logged("create_hibernation_mapping_thread: The value of control/choose_flag is  0 or 1 or null, is 1."),
            1u);
  EXPECT_EQ(section_text(), "hibernate_start");
  EXPECT_EQ(values_of(*store, "control/choose_flag"), (std::vector<std::string>{"0", "1"}));

  // No choice made (the key empty, as the toolstack made it): the monitor agrees.
  store->write("control/choose_flag", "");
  ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
  EXPECT_EQ(section_text(), "hibernate_init");
  EXPECT_EQ(store->read("control/choose_flag"), "1");
  EXPECT_EQ(ReadShared(&g_idleTime), 0);
  EXPECT_EQ(ReadShared(&g_restartvda), 1);
  EXPECT_TRUE(logged(*vm, "create_hibernation_mapping_thread: The user has not choose to cancel the hibernate request, "
                          "agreed to hibernate."));
}

// With the flag at 1, a running tray program only gets g_hibernateFlag set. Without one, the
// watcher agrees unless choose_flag reads "0", and it also agrees on empty, removed or other text.
TEST_F(Shared, HibernateRequests) {
  struct Case {
    const char *name;
    const char *flag;
    bool tray_running;
    const char *choice;  // nullptr: as the toolstack made it (empty); kRemoved: the host removed it
    bool notices_tray, agrees;
    const char *message;
  } cases[] = {
      {"not 1", "0", true, nullptr, false, false,
       "do_watch_hibernation: The value of control/zyr/hibernate_flag is not 1, is 0."},
      {"tray program runs", "1", true, nullptr, true, false,
       "do_watch_hibernation: Set the g_hibernateFlag to notice the hibernate thread."},
      {"no tray, no choice", "1", false, nullptr, false, true,
       "do_watch_hibernation: The value of control/choose_flag is ."},
      {"no tray, the key removed", "1", false, kRemoved, false, true,
       "do_watch_hibernation: The value of control/choose_flag is ENOENT."},
      {"no tray, the host's choice 0", "1", false, "0", false, false,
       "do_watch_hibernation: The value of control/choose_flag is 0."},
      {"no tray, other text", "1", false, "maybe", false, true,
       "do_watch_hibernation: The value of control/choose_flag is maybe."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json d = sim::json::object();
    if (c.tray_running)
      d["processes"] = {{{"pid", 2400}, {"name", "QxZYRUpgrade.exe"}, {"path", "C:\\Program Files\\QX\\QxZYRUpgrade.exe"}}};
    boot(d);
    store->write("control/zyr/hibernate_flag", c.flag);
    bool removed = c.choice == kRemoved;
    if (removed) store->remove("control/choose_flag");
    else if (c.choice) store->write("control/choose_flag", c.choice);
    HandleHibernateRequest(h);
    EXPECT_EQ(ReadShared(&g_hibernateFlag), c.notices_tray ? 1 : 0);
    EXPECT_EQ(ReadShared(&g_restartvda), c.agrees ? 1 : 0);
    // The agreement is written; where the host removed the key the store
    // refuses it, as the guest may not create keys in control/.
    size_t writes = 0;
    // Counts requests sent rather than stored values, so a write the store refuses for the removed
    // key still counts.
    for (auto &r : store->requests())
      writes += r.type == XS_WRITE && r.path() == "control/choose_flag" && r.bytes.back() == '1';
    EXPECT_EQ(writes, c.agrees ? 1u : 0u);
    if (c.agrees)
      EXPECT_EQ(store->read("control/choose_flag"), removed ? std::nullopt : std::optional<std::string>("1"));
    EXPECT_TRUE(logged(*vm, c.message));
    TearDown();
  }
}

// The host that takes acknowledged writes gets the idle time so once the
// report's own probe found it; a build without them writes plainly.
TEST_F(Shared, IdleTimeIsAcknowledgedOnlyWhereTheBuildHasAcknowledgedWrites) {
  // With upgrade_strategy set to "1", the current build writes 5 plainly, reads upgrade_strategy
  // once, then sends 10 and 0 as acknowledged writes. The Windows 2000 build sends three plain
  // writes and no read. The stored values match either way.
  struct Case {
    const char *name;
    const ReportBuild *build;
    std::vector<uint32_t> writes;
    size_t probes;
  } cases[] = {
      {"current build: probed once after the first plain write",
       &kCurrentBuild,
       {XS_WRITE, XS_WRITE_ACK, XS_WRITE_ACK},
       1},
      {"Windows 2000 build: plain writes, no probe", &kWin2000Build, {XS_WRITE, XS_WRITE, XS_WRITE}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot();
    g_reportBuild = c.build;
    store->write("control/zyr/upgrade/upgrade_strategy", "1");
    for (LONG idle : {5, 10, 0}) {
      WriteShared(&g_idleTime, idle);
      WriteIdleTime(h);
    }
    std::vector<uint32_t> writes;
    size_t probes = 0;
    for (auto &r : store->requests()) {
      if (r.path() == "control/zyr/hibernate/idletime") writes.push_back(r.type);
      probes += r.type == XS_READ && r.path() == "control/zyr/upgrade/upgrade_strategy";
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(values_of(*store, "control/zyr/hibernate/idletime"), (std::vector<std::string>{"5", "10", "0"}));
    TearDown();
  }
}

// The Windows 2000 build's handshake says nothing, and its mapping thread's
// agreement asks for no resume script; the watcher's still does.
TEST_F(Shared, HandshakeOfEachBuild) {
  // resume_script_after_tray is the g_restartvda value expected after the tray handshake agrees.
  // logs says whether any log entry is expected.
  struct Case {
    const char *name;
    const ReportBuild *build;
    LONG resume_script_after_tray;
    bool logs;
  } cases[] = {
      {"current build", &kCurrentBuild, 1, true},
      {"Windows 2000 build", &kWin2000Build, 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot();
    g_reportBuild = c.build;
    objects(kHibMutex, kHibSection);
    ChoiceLog log;
    memset(&log, 0, sizeof(log));
    WriteShared(&g_idleTime, 40);
    WriteShared(&g_hibernateFlag, 1);
    ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
    EXPECT_EQ(section_text(), "hibernate_ready");
    tray_writes("hibernate_start");
    store->write("control/choose_flag", "0");
    ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
    EXPECT_EQ(section_text(), "hibernate_start");
    store->write("control/choose_flag", "");
    ASSERT_TRUE(HibernationTick(mutex, view, h, &log));
    EXPECT_EQ(section_text(), "hibernate_init");
    EXPECT_EQ(store->read("control/choose_flag"), "1");
    EXPECT_EQ(ReadShared(&g_idleTime), 0);
    // The current build's handshake sets g_restartvda to 1, the Windows 2000 build's leaves it at
    // 0.
    EXPECT_EQ(ReadShared(&g_restartvda), c.resume_script_after_tray);

    // No tray program: the watcher agrees on the user's behalf.
    store->write("control/choose_flag", "");
    store->write("control/zyr/hibernate_flag", "1");
    // The watcher sets g_restartvda in both builds.
    HandleHibernateRequest(h);
    EXPECT_EQ(store->read("control/choose_flag"), "1");
    EXPECT_EQ(ReadShared(&g_restartvda), 1);
    EXPECT_EQ(!log_messages(*vm).empty(), c.logs) << ::testing::PrintToString(log_messages(*vm));
    TearDown();
  }
}

// What the mapping thread prints when its mutex or its section cannot be had.
TEST_F(Shared, MappingThreadWithoutItsObjects) {
  // printed is the exact stdout expected from the thread when its mutex or its section cannot be
  // created. With the current build, a missing section prints nothing.
  struct Case {
    const char *name;
    const ReportBuild *build;
    const char *fault;
    const char *printed;
  } cases[] = {
      {"current build, no mutex", &kCurrentBuild, "mutex.create", "create mutex error ...\nm_hMutex is NULL.\n"},
      {"Windows 2000 build, no mutex", &kWin2000Build, "mutex.create",
       "create mutex error ...\nm_hMutex is NULL ... \n"},
      {"current build, no section", &kCurrentBuild, "section.create", ""},
      {"Windows 2000 build, no section", &kWin2000Build, "section.create", "m_hMapFile is NULL ... \n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot();
    g_reportBuild = c.build;
    vm->fault(c.fault, {0, -1});
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    // The thread returns 0 when either object is missing, and no parameter is passed to it.
    EXPECT_EQ(create_hibernation_mapping_thread(nullptr), 0u);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    TearDown();
  }
}

}  // namespace
