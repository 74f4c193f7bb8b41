// The requester's VSS backup pass against the simulated coordinator, with the
// native provider loaded through its registration.
#include <objbase.h>
#include <windows.h>

#include "fixture.h"
#include <vss.h>

#include "snapshot/requester/snapagent.h"

using namespace std::chrono_literals;

namespace {

// Each test starts with the provider installed and registered, so the simulated coordinator can
// load it during the pass; the golden trace shows provider.load right after StartSnapshotSet.
class Backup : public SnapshotTest {
 protected:
  // A subclass's description replaces this whole default. So OlderVssApi restates its drives,
  // while NoVssApi passes no drives at all.
  explicit Backup(const sim::json &desc = {{"drives", mixed_drives()}}) : SnapshotTest(desc) {}
  void SetUp() override {
    SnapshotTest::SetUp();
    install_provider();
    register_provider();
  }
  // The trace from the requester's first call on.
  std::vector<std::string> pass_calls() {
    // Setup steps can log VSS calls too, so the trace is cut at the requester's first created
    // object. If that marker is missing, find returns end and the result is empty, which fails any
    // comparison with a non-empty trace.
    auto all = vss_calls();
    auto first = std::find(all.begin(), all.end(), "Created(IVssBackupComponents)");
    return std::vector<std::string>(first, all.end());
  }
};

TEST_F(Backup, GoldenTrace) {
  HostResponder host(*store, vm.dir(), "3");
  // A successful pass returns 0 and writes "0" to the flag exactly once; it writes nothing before
  // that.
  ASSERT_EQ(do_snapshot(), 0);
  EXPECT_EQ(guest_writes(kVssFlag), std::vector<std::string>{"0"});
  std::vector<std::string> expected = {
      "Created(IVssBackupComponents)",
      "CreateVssBackupComponents",
      "InitializeForBackup",
      "SetBackupState",
      "Created(IVssAsync(GatherWriterMetadata))",
      "GatherWriterMetadata",
      "writers.GatherMetadata System Writer",
      "Wait(GatherWriterMetadata)",
      "QueryStatus(GatherWriterMetadata)",
      "SetContext",
      "StartSnapshotSet",
      "provider.load",
      "provider.SetContext",
      "provider.IsVolumeSupported C:\\",
      "AddToSnapshotSet C:\\",
      "SetBackupState",
      "Created(IVssAsync(PrepareForBackup))",
      "PrepareForBackup",
      "writers.PrepareForBackup System Writer",
      "Wait(PrepareForBackup)",
      "QueryStatus(PrepareForBackup)",
      "Created(IVssAsync(DoSnapshotSet))",
      "DoSnapshotSet",
      "writers.PrepareForSnapshot System Writer",
      "writers.PrepareForSnapshot.done",
      "provider.BeginPrepareSnapshot C:\\",
      "provider.EndPrepareSnapshots",
      "writers.Freeze System Writer",
      "writers.Freeze.done",
      "provider.PreCommitSnapshots",
      "writes.Hold",
      "provider.CommitSnapshots",
      "writes.Release",
      "provider.PostCommitSnapshots",
      "writers.Thaw System Writer",
      "writers.Thaw.done",
      "provider.PreFinalCommitSnapshots",
      "provider.PostFinalCommitSnapshots",
      "provider.GetSnapshotProperties C:\\",
      "Wait(DoSnapshotSet)",
      "QueryStatus(DoSnapshotSet)",
      "FreeWriterMetadata",
      "Released(IVssAsync(DoSnapshotSet))",
      "Released(IVssAsync(PrepareForBackup))",
      "Released(IVssAsync(GatherWriterMetadata))",
      "Released(IVssBackupComponents)",
      "provider.DeleteSnapshots",
      // Nothing of the provider stays: no reference, no lock on its module.
      "provider.Release = 1",
      "provider.Release = 0",
      "provider.DllCanUnloadNow = S_OK",
  };
  // The comparison is exact, so an extra, missing or reordered call fails the test.
  EXPECT_EQ(pass_calls(), expected);
  // The storage snapshot was taken while the writers were frozen and the writes held.
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].frozen);
  EXPECT_TRUE(seen[0].held);
  // The writers are thawed again by the end of the pass.
  EXPECT_FALSE(sim::vss::writer_state(vm.dir()).frozen);
  // The requester asked for a full backup, then a copy backup.
  std::vector<sim::json> states;
  // The two SetBackupState records come in trace order: the first is made after
  // InitializeForBackup, the second before PrepareForBackup.
  for (auto &r : records("vss"))
    if (r["call"] == "SetBackupState") states.push_back(r);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["type"], VSS_BT_FULL);
  EXPECT_TRUE(states[0]["select_components"].get<bool>());
  EXPECT_EQ(states[1]["type"], VSS_BT_COPY);
  EXPECT_FALSE(states[1]["bootable_system_state"].get<bool>());
  // The properties VSS freed were the provider's CoTaskMemAlloc copies.
  EXPECT_TRUE(records("com_errors").empty());
  EXPECT_TRUE(events(EVENTLOG_ERROR_TYPE).empty());
}

// A failure at each step of the pass: its two messages, "-1", no later call,
// and every interface the requester held released.
TEST_F(Backup, FailureAtEachStep) {
  // Every case injects the same HRESULT, so each case's second message is always "Error: HRESULT =
  // 0x80042318\n".
  const HRESULT kInjected = HRESULT(0x80042318);  // VSS_E_WRITER_INFRASTRUCTURE
  struct Case {
    const char *point;
    // This field is how many matching calls pass before the fault fires. For "vss.Wait", 0, 1 and
    // 2 select the waits on GatherWriterMetadata, PrepareForBackup and DoSnapshotSet, as their
    // last_call shows.
    int after;
    const char *message;
    const char *last_call;  // the failing call in the trace
    // This is true exactly for the cases from AddToSnapshotSet on, once StartSnapshotSet has
    // succeeded.
    bool aborts;            // after StartSnapshotSet: AbortBackup
  } cases[] = {
      {"vss.CreateVssBackupComponents", 0, "Error: CreateVssBackupComponents failed\n", "CreateVssBackupComponents",
       false},
      {"vss.InitializeForBackup", 0, "Error: InitializeForBackup failed\n", "InitializeForBackup", false},
      {"vss.SetBackupState", 0, "Error: SetBackupState failed\n", "SetBackupState", false},
      {"vss.GatherWriterMetadata", 0, "Error: GatherWriterMetadata failed\n", "GatherWriterMetadata", false},
      {"vss.Wait", 0, "pAsync->Wait failed\n", "Wait(GatherWriterMetadata)", false},
      {"vss.SetContext", 0, "Error: SetContext failed\n", "SetContext", false},
      {"vss.StartSnapshotSet", 0, "StartSnapshotSet failed\n", "StartSnapshotSet", false},
      {"vss.AddToSnapshotSet", 0, "AddToSnapshotSet failed\n", "AddToSnapshotSet C:\\", true},
      {"vss.SetBackupState", 1, "SetBackupState failed\n", "SetBackupState", true},
      {"vss.PrepareForBackup", 0, "PrepareForBackup failed\n", "PrepareForBackup", true},
      {"vss.Wait", 1, "pPrepare->Wait failed\n", "Wait(PrepareForBackup)", true},
      {"vss.DoSnapshotSet", 0, "DoSnapshotSet failed\n", "DoSnapshotSet", true},
      {"vss.Wait", 2, "pDoShadowCopy->Wait failed\n", "Wait(DoSnapshotSet)", true},
      {"vss.FreeWriterMetadata", 0, "pFreeWriterMetadata failed\n", "FreeWriterMetadata", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.point) + " after " + std::to_string(c.after));
    // The machine, store and logs carry over between cases. So faults are cleared and each log's
    // length is taken first, and only what this case adds is checked.
    sim::clear_faults(vm.dir());
    store->write(kSnapFlag, "0");
    size_t calls_before = vss_calls().size(), errors_before = events(EVENTLOG_ERROR_TYPE).size();
    size_t flags_before = guest_writes(kVssFlag).size();
    vm.fault(c.point, {c.after, 1, DWORD(kInjected)});
    {
      // The responder is scoped to the case, so each pass gets its own.
      HostResponder host(*store, vm.dir(), "3");
      EXPECT_EQ(do_snapshot(), -1);
    }
    auto errors = events(EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(errors.size(), errors_before + 2);
    EXPECT_EQ(errors[errors_before], c.message);
    EXPECT_EQ(errors[errors_before + 1], "Error: HRESULT = 0x80042318\n");
    auto flags = guest_writes(kVssFlag);
    ASSERT_EQ(flags.size(), flags_before + 1);
    EXPECT_EQ(flags.back(), "-1");

    auto all = vss_calls();
    // The same offset cuts both vss_calls() and records("vss"), which relies on the two lists
    // having one entry per call in the same order.
    std::vector<std::string> calls(all.begin() + long(calls_before), all.end());
    // Nothing the requester asks for after the failing call, but AbortBackup
    // where a set was started, and the releases.
    auto recs = records("vss");
    std::vector<sim::json> mine(recs.begin() + long(calls_before), recs.end());
    size_t at = 0;
    while (at < mine.size() && !(calls[at] == c.last_call && mine[at].value("hr", 0u) != 0)) ++at;
    ASSERT_LT(at, mine.size());
    auto failing = calls.begin() + long(at);
    bool aborted = false;
    for (auto it = failing + 1; it != calls.end(); ++it) {
      SCOPED_TRACE(*it);
      if (*it == "AbortBackup") {
        aborted = true;
        continue;
      }
      // After the failure the requester may only release objects; provider, writer and write-hold
      // events may still follow. AbortBackup is counted separately so that its presence can be
      // compared with c.aborts.
      bool allowed = it->rfind("Released(", 0) == 0 || it->rfind("provider.", 0) == 0 ||
                     it->rfind("writers.", 0) == 0 || it->rfind("writes.", 0) == 0;
      EXPECT_TRUE(allowed);
    }
    EXPECT_EQ(aborted, c.aborts);
    // Every object the coordinator made for this pass was released, once.
    long created = std::count_if(calls.begin(), calls.end(), [](auto &s) { return s.rfind("Created(", 0) == 0; });
    // Equal counts within this case's slice mean no object the coordinator made for the pass was
    // left held.
    long released = std::count_if(calls.begin(), calls.end(), [](auto &s) { return s.rfind("Released(", 0) == 0; });
    EXPECT_EQ(created, released);
    EXPECT_TRUE(records("com_errors").empty());
    EXPECT_FALSE(sim::vss::writer_state(vm.dir()).frozen);
  }
}

TEST_F(Backup, FailedOperationAfterASuccessfulWait) {
  // VSS's Wait succeeds when the operation failed; the status tells.
  vm.fault("vss.BeginPrepareSnapshot", {0, 1, 0x80042306});
  EXPECT_EQ(do_snapshot(), -1);
  auto errors = events(EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "pDoShadowCopy->Wait failed\n");
  EXPECT_EQ(errors[1], "Error: HRESULT = 0x80042306\n");
  EXPECT_EQ(guest_writes(kVssFlag), std::vector<std::string>{"-1"});
  auto calls = vss_calls();
  // Both the provider's snapshots and the backup are aborted.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "provider.AbortSnapshots"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "AbortBackup"), calls.end());
}

TEST_F(Backup, HostFailureVetoesTheSet) {
  // The host answers "1" rather than "3", which makes the commit fail.
  HostResponder host(*store, vm.dir(), "1");
  EXPECT_EQ(do_snapshot(), -1);
  auto errors = events(EVENTLOG_ERROR_TYPE);
  // The host's failure is logged first, ahead of the two messages of the failed DoSnapshotSet
  // wait.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "last failure in release writer got the provider process stuck");
  EXPECT_EQ(errors[1], "pDoShadowCopy->Wait failed\n");
  EXPECT_EQ(errors[2], "Error: HRESULT = 0x80042306\n");
  EXPECT_EQ(guest_writes(kVssFlag), std::vector<std::string>{"-1"});
  auto calls = vss_calls();
  // Writes released and writers thawed although the commit failed.
  auto held = std::find(calls.begin(), calls.end(), "writes.Hold");
  ASSERT_NE(held, calls.end());
  // The search starts at the hold, so a release logged before it would not count.
  EXPECT_NE(std::find(held, calls.end(), "writes.Release"), calls.end());
  EXPECT_FALSE(sim::vss::writer_state(vm.dir()).frozen);
  EXPECT_FALSE(sim::vss::writer_state(vm.dir()).held);
}

TEST_F(Backup, DriveListFailureMakesNoVssCall) {
  vm.fault("drives.list", {0, 1, ERROR_GEN_FAILURE});
  size_t before = vss_calls().size();
  EXPECT_EQ(do_snapshot(), -1);
  // The pass stops before any VSS call and logs no error event, yet it still reports "-1" on the
  // flag.
  EXPECT_EQ(vss_calls().size(), before);
  EXPECT_TRUE(events(EVENTLOG_ERROR_TYPE).empty());
  EXPECT_EQ(guest_writes(kVssFlag), std::vector<std::string>{"-1"});
}

TEST_F(Backup, SecondPassInTheSameThread) {
  HostResponder host(*store, vm.dir(), "3");
  // Two passes on the same thread both succeed, and the host takes a snapshot for each.
  ASSERT_EQ(do_snapshot(), 0);
  ASSERT_EQ(do_snapshot(), 0);
  EXPECT_EQ(guest_writes(kVssFlag), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(host.seen().size(), 2u);
}

class OlderVssApi : public Backup {
 protected:
  // vssapi.dll is present without the CreateVssBackupComponentsInternal export, and the machine
  // has only drive C.
  OlderVssApi()
      : Backup({{"drives", {{"C", "fixed"}}}, {"absent_exports", {"vssapi.dll!CreateVssBackupComponentsInternal"}}}) {}
};

TEST_F(OlderVssApi, DecoratedFactoryName) {
  HostResponder host(*store, vm.dir(), "3");
  // The pass still succeeds without that export.
  EXPECT_EQ(do_snapshot(), 0);
  EXPECT_EQ(guest_writes(kVssFlag), std::vector<std::string>{"0"});
}

class NoVssApi : public Backup {
 protected:
  NoVssApi() : Backup({{"absent_modules", {"vssapi.dll"}}}) {}
};

TEST_F(NoVssApi, ReportsInsteadOfFailingToStart) {
  // A missing vssapi.dll is reported with the same two messages as a failing
  // CreateVssBackupComponents, and do_snapshot returns -1.
  EXPECT_EQ(do_snapshot(), -1);
  auto errors = events(EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error: CreateVssBackupComponents failed\n");
  EXPECT_EQ(errors[1], "Error: HRESULT = 0x8007007e\n");
}

}  // namespace
