// The provider object in-process: the commit's handshake with the host, the
// records it keeps and hands out, and its enumerator.
#include <objbase.h>
#include <windows.h>

#include <dirent.h>

#include <future>

#include "fixture.h"
#include "snapshot/provider/com_module.h"
#include "snapshot/provider/provider.h"
#include "snapshot/provider/snapshot_records.h"

using namespace std::chrono_literals;

namespace {

const VSS_ID kSet = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
VSS_ID snapshot_id(int n) { return VSS_ID{0x22222222, 0x2222, uint16_t(n), {2, 2, 2, 2, 2, 2, 2, 2}}; }

class Provider : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    ASSERT_EQ(CProvider::CreateInstance(IID_IVssSoftwareSnapshotProvider, reinterpret_cast<void **>(&sw)), S_OK);
    p = static_cast<CProvider *>(sw);
    ASSERT_EQ(sw->QueryInterface(IID_IVssProviderCreateSnapshotSet, reinterpret_cast<void **>(&cs)), S_OK);
  }
  void TearDown() override {
    cs->Release();
    sw->Release();
    EXPECT_TRUE(vm.records("com_errors").empty());
    SnapshotTest::TearDown();
  }
  void prepare(int volumes) {
    for (int i = 1; i <= volumes; ++i) {
      std::wstring name = std::wstring(1, wchar_t(L'B' + i)) + L":\\";
      ASSERT_EQ(sw->BeginPrepareSnapshot(kSet, snapshot_id(i), const_cast<VSS_PWSZ>(name.c_str()), 0), S_OK);
    }
  }

  IVssSoftwareSnapshotProvider *sw = nullptr;
  IVssProviderCreateSnapshotSet *cs = nullptr;
  CProvider *p = nullptr;
};

TEST_F(Provider, HostAnswers) {
  struct Case {
    const char *name;
    std::optional<std::string> answer;
    HRESULT result;
    const char *error;  // the error event, if any
  } cases[] = {
      {"3: taken", "3", S_OK, nullptr},
      {"empty: taken", "", S_OK, nullptr},
      {"1: failed", "1", VSS_E_PROVIDER_VETO, "last failure in release writer got the provider process stuck"},
      {"2: no answer, the wait runs out", "2", VSS_E_PROVIDER_VETO, "CommitSnapshots the host did not answer in time"},
      {"silence", std::nullopt, VSS_E_PROVIDER_VETO, "CommitSnapshots the host did not answer in time"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t records_before = p->m_snapshotList.size();
    size_t errors_before = events(EVENTLOG_ERROR_TYPE).size();
    prepare(1);
    {
      HostResponder host(*store, vm.dir(), c.answer);
      EXPECT_EQ(cs->CommitSnapshots(kSet), c.result);
    }
    ASSERT_FALSE(guest_writes(kSnapFlag).empty());
    EXPECT_EQ(guest_writes(kSnapFlag).back(), "2");
    auto errors = events(EVENTLOG_ERROR_TYPE);
    if (c.error) {
      ASSERT_EQ(errors.size(), errors_before + 1);
      EXPECT_EQ(errors.back(), c.error);
      EXPECT_EQ(p->m_snapshotList.size(), records_before);
      cs->AbortSnapshots(kSet);
    } else {
      EXPECT_EQ(errors.size(), errors_before);
      ASSERT_EQ(p->m_snapshotList.size(), records_before + 1);
      EXPECT_EQ(p->m_snapshotList.back().Obj.Snap.m_eStatus, VSS_SS_COMMITTED);
      EXPECT_EQ(p->m_state, VSS_SS_COMMITTED);
    }
    store->write(kSnapFlag, "0");
  }
}

// Threads of this process.
size_t thread_count() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A commit without an answer in time vetoes, whether the host stays silent or
// the store stops serving one of the commit's connections, and nothing of it
// stays: no thread, no connection to the store, no read in flight, no lock on
// the module; on a system without CancelSynchronousIo too, as this one is.
TEST_F(Provider, VetoLeavesNothingOfTheCommitBehind) {
  ASSERT_EQ(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CancelSynchronousIo"), nullptr);
  struct Case {
    const char *name;
    std::optional<std::string> answer;  // the host's
    uint32_t hang_type;                 // the request on the flag that the store leaves unanswered; 0: none
    std::vector<std::string> writes;    // the guest's to the flag
  } cases[] = {
      {"the host is silent", std::nullopt, 0, {"2"}},
      {"the store does not answer the write of \"2\"", "3", sim::xen::XS_WRITE, {}},
      {"the store does not answer the read of the flag", "3", sim::xen::XS_READ, {"2"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    store->write(kSnapFlag, "0");
    size_t writes_before = guest_writes(kSnapFlag).size();
    size_t io_errors_before = vm.records("io_errors").size();
    prepare(1);
    if (c.hang_type) store->hang_connection_at(c.hang_type, kSnapFlag);
    int connections = store->connections_open();
    LONG locks = _Module.GetLockCount();
    HostResponder host(*store, vm.dir(), c.answer);
    size_t threads = thread_count();
    auto commit = std::async(std::launch::async, [&] { return cs->CommitSnapshots(kSet); });
    // Only a guard against a hang: a commit still waiting then is let go.
    bool returned = commit.wait_for(60s) == std::future_status::ready;
    if (!returned) store->disconnect_all();
    EXPECT_TRUE(returned) << "the commit was still waiting for the store";
    EXPECT_EQ(commit.get(), VSS_E_PROVIDER_VETO);
    auto errors = events(EVENTLOG_ERROR_TYPE);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "CommitSnapshots the host did not answer in time");
    auto writes = guest_writes(kSnapFlag);
    EXPECT_EQ(std::vector<std::string>(writes.begin() + long(writes_before), writes.end()), c.writes);
    EXPECT_EQ(_Module.GetLockCount(), locks);
    // Every overlapped read was cancelled and awaited before its handle went:
    // none could write into the commit's buffers after it returned.
    auto io_errors = vm.records("io_errors");
    EXPECT_EQ(io_errors.size(), io_errors_before) << io_errors.back().dump();
    // The limits only guard against a hang: the store and the kernel see a
    // closed connection and an ended thread a moment after the fact.
    EXPECT_TRUE(store->wait_until([&] { return store->connections_open() == connections; }, 30s))
        << store->connections_open() << " connections, " << connections << " before the commit";
    EXPECT_TRUE(store->wait_until([&] { return thread_count() == threads; }, 30s))
        << thread_count() << " threads, " << threads << " before the commit";
    // An answer that comes after the veto finds nobody waiting for it.
    store->write(kSnapFlag, "3");
    EXPECT_EQ(p->m_snapshotList.size(), 0u);
    cs->AbortSnapshots(kSet);
  }
}

// A commit that cannot ask the host vetoes: VSS must not complete a set whose
// storage snapshot was never taken.
TEST_F(Provider, CommitThatCannotAskTheHostVetoes) {
  struct Case {
    const char *name;
    const char *point;
    sim::FaultRule rule;
    const char *error;
  } cases[] = {
      {"no connection", "xenbus.open", {0, -1, ERROR_FILE_NOT_FOUND}, "CommitSnapshots can not open xenstore"},
      // The first write is the watch's, on the watch connection; the second the "2".
      {"the \"2\" cannot be written", "xenbus.write", {1, 1, ERROR_GEN_FAILURE}, "CommitSnapshots xb_write Failed"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::clear_faults(vm.dir());
    vm.fault(c.point, c.rule);
    prepare(1);
    EXPECT_EQ(cs->CommitSnapshots(kSet), VSS_E_PROVIDER_VETO);
    EXPECT_TRUE(guest_writes(kSnapFlag).empty());
    EXPECT_TRUE(p->m_snapshotList.empty());
    auto errors = events(EVENTLOG_ERROR_TYPE);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.error);
    cs->AbortSnapshots(kSet);
  }
}

// What the caller leaves out is refused, and nothing changes.
TEST_F(Provider, NullPointersAreRefused) {
  prepare(1);
  EXPECT_EQ(sw->IsVolumeSupported(const_cast<VSS_PWSZ>(L"C:\\"), nullptr), E_POINTER);
  EXPECT_EQ(sw->BeginPrepareSnapshot(kSet, snapshot_id(7), nullptr, 9), E_INVALIDARG);
  EXPECT_EQ(std::wstring(p->m_volumeName), L"C:\\");
  EXPECT_EQ(p->m_snapshotId, snapshot_id(1));
  EXPECT_EQ(p->m_context, 0);
  EXPECT_EQ(p->m_state, VSS_SS_PREPARING);
  {
    HostResponder host(*store, vm.dir(), "3");
    ASSERT_EQ(cs->CommitSnapshots(kSet), S_OK);
  }
  // The refused volume is not part of the set.
  ASSERT_EQ(p->m_snapshotList.size(), 1u);
  EXPECT_EQ(p->m_snapshotList[0].Obj.Snap.m_SnapshotId, snapshot_id(1));
}

TEST_F(Provider, CommitRecordsEveryVolumeWithItsOwnStrings) {
  prepare(3);
  EXPECT_EQ(std::wstring(p->m_volumeName), L"E:\\");
  {
    HostResponder host(*store, vm.dir(), "3");
    ASSERT_EQ(cs->CommitSnapshots(kSet), S_OK);
  }
  ASSERT_EQ(p->m_snapshotList.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    VSS_SNAPSHOT_PROP prop;
    memset(&prop, 0x5A, sizeof(prop));
    ASSERT_EQ(sw->GetSnapshotProperties(snapshot_id(i), &prop), S_OK);
    EXPECT_EQ(prop.m_SnapshotSetId, kSet);
    EXPECT_EQ(prop.m_ProviderId, kSnapsourceProviderId);
    EXPECT_EQ(prop.m_lSnapshotsCount, 1);
    EXPECT_EQ(prop.m_eStatus, VSS_SS_COMMITTED);
    ASSERT_NE(prop.m_pwszOriginalVolumeName, nullptr);
    EXPECT_EQ(std::wstring(prop.m_pwszOriginalVolumeName), std::wstring(1, wchar_t(L'B' + i)) + L":\\");
    // The caller's copy, not the provider's storage.
    EXPECT_NE(prop.m_pwszOriginalVolumeName, p->m_snapshotList[size_t(i - 1)].Obj.Snap.m_pwszOriginalVolumeName);
    EXPECT_EQ(prop.m_pwszSnapshotDeviceObject, nullptr);
    free_snapshot_prop(&prop);
  }
  EXPECT_TRUE(vm.records("com_errors").empty());

  ASSERT_EQ(cs->PostCommitSnapshots(kSet, 3), S_OK);
  EXPECT_EQ(p->m_state, VSS_SS_CREATED);
  EXPECT_EQ(p->m_snapshotList[0].Obj.Snap.m_eStatus, VSS_SS_CREATED);
  EXPECT_EQ(p->m_snapshotList[1].Obj.Snap.m_eStatus, VSS_SS_COMMITTED);
}

TEST_F(Provider, AnswersForWhatItDoesNotHave) {
  VSS_SNAPSHOT_PROP prop;
  memset(&prop, 0x5A, sizeof(prop));
  VSS_SNAPSHOT_PROP untouched = prop;
  EXPECT_EQ(sw->GetSnapshotProperties(snapshot_id(9), &prop), VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(memcmp(&prop, &untouched, sizeof(prop)), 0);

  LONG deleted = 77;
  VSS_ID nondeleted = kSet;
  EXPECT_EQ(sw->DeleteSnapshots(kSet, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted, &nondeleted), S_OK);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(nondeleted, GUID_NULL);

  BOOL present = TRUE, supported = FALSE;
  LONG compat = 77;
  EXPECT_EQ(sw->IsVolumeSnapshotted(const_cast<VSS_PWSZ>(L"C:\\"), &present, &compat), S_OK);
  EXPECT_FALSE(present);
  EXPECT_EQ(compat, 0);
  EXPECT_EQ(sw->IsVolumeSupported(const_cast<VSS_PWSZ>(L"Q:\\any"), &supported), S_OK);
  EXPECT_TRUE(supported);

  IVssAsync *async = reinterpret_cast<IVssAsync *>(1);
  EXPECT_EQ(sw->QueryRevertStatus(const_cast<VSS_PWSZ>(L"C:\\"), &async), VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(async, nullptr);

  // A commit that failed early leaves only the state to PostCommitSnapshots.
  EXPECT_EQ(cs->PostCommitSnapshots(kSet, 0), S_OK);
  EXPECT_EQ(p->m_state, VSS_SS_CREATED);
  EXPECT_TRUE(p->m_snapshotList.empty());
}

TEST_F(Provider, TracesEveryMethod) {
  sw->SetContext(5);
  cs->EndPrepareSnapshots(kSet);
  prepare(1);
  auto info = events(EVENTLOG_INFORMATION_TYPE);
  std::vector<std::string> expected = {"Construction", "SetContext", "EndPrepareSnapshots",
                                       "BeginPrepareSnapshot (C:\\) "};
  EXPECT_EQ(info, expected);
  EXPECT_EQ(p->m_context, 0);  // BeginPrepareSnapshot's context wins
  auto debug = vm.records("debug_output");
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[debug.size() - 2]["text"], "Entering: CProvider::BeginPrepareSnapshot\n");
  EXPECT_EQ(debug.back()["text"], "Exiting: CProvider::BeginPrepareSnapshot\n");
}

// ---- the enumerator ----

class Enumerator : public Provider {
 protected:
  // Three records in m_coll, from three Query calls; the enumerator of the last.
  IVssEnumObject *three_records() {
    IVssEnumObject *e = nullptr;
    prepare(1);
    for (int i = 0; i < 3; ++i) {
      if (e) e->Release();
      EXPECT_EQ(sw->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &e), S_OK);
    }
    return e;
  }
};

TEST_F(Enumerator, QueryAddsOneWellFormedRecordPerCall) {
  prepare(1);
  for (size_t n = 1; n <= 2; ++n) {
    IVssEnumObject *e = nullptr;
    ASSERT_EQ(sw->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &e), S_OK);
    VSS_OBJECT_PROP recs[4];
    ULONG got = 0;
    EXPECT_EQ(e->Next(4, recs, &got), S_FALSE);
    ASSERT_EQ(got, n);
    for (ULONG i = 0; i < got; ++i) {
      EXPECT_EQ(recs[i].Type, VSS_OBJECT_SNAPSHOT);
      EXPECT_EQ(recs[i].Obj.Snap.m_SnapshotId, snapshot_id(1));
      EXPECT_EQ(recs[i].Obj.Snap.m_SnapshotSetId, kSet);
      EXPECT_EQ(recs[i].Obj.Snap.m_ProviderId, kSnapsourceProviderId);
      EXPECT_EQ(recs[i].Obj.Snap.m_eStatus, VSS_SS_CREATED);
      EXPECT_EQ(std::wstring(recs[i].Obj.Snap.m_pwszOriginalVolumeName), L"C:\\");
      free_object_prop(&recs[i]);
    }
    e->Release();
  }
  EXPECT_EQ(p->m_state, VSS_SS_CREATED);
}

TEST_F(Enumerator, NextSkipResetClone) {
  IVssEnumObject *e = three_records();
  ASSERT_NE(e, nullptr);
  struct Case {
    const char *name;
    std::function<HRESULT(IVssEnumObject *, VSS_OBJECT_PROP *, ULONG *)> op;
    HRESULT result;
    ULONG fetched;
  } cases[] = {
      {"Next(2): two", [](IVssEnumObject *x, VSS_OBJECT_PROP *r, ULONG *f) { return x->Next(2, r, f); }, S_OK, 2},
      {"Next(2) again: one", [](IVssEnumObject *x, VSS_OBJECT_PROP *r, ULONG *f) { return x->Next(2, r, f); }, S_FALSE,
       1},
      {"Next(2) at the end: none", [](IVssEnumObject *x, VSS_OBJECT_PROP *r, ULONG *f) { return x->Next(2, r, f); },
       S_FALSE, 0},
      {"Next(2) without a count", [](IVssEnumObject *x, VSS_OBJECT_PROP *r, ULONG *) { return x->Next(2, r, nullptr); },
       E_POINTER, 0},
      {"Next without an array", [](IVssEnumObject *x, VSS_OBJECT_PROP *, ULONG *f) { return x->Next(1, nullptr, f); },
       E_POINTER, 0},
      {"Reset", [](IVssEnumObject *x, VSS_OBJECT_PROP *, ULONG *) { return x->Reset(); }, S_OK, 0},
      {"Skip(5) past the end", [](IVssEnumObject *x, VSS_OBJECT_PROP *, ULONG *) { return x->Skip(5); }, S_FALSE, 0},
      {"Reset again", [](IVssEnumObject *x, VSS_OBJECT_PROP *, ULONG *) { return x->Reset(); }, S_OK, 0},
      {"Next(1) without a count is allowed",
       [](IVssEnumObject *x, VSS_OBJECT_PROP *r, ULONG *) { return x->Next(1, r, nullptr); }, S_OK, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    VSS_OBJECT_PROP recs[2];
    memset(recs, 0, sizeof(recs));
    ULONG fetched = 99;
    EXPECT_EQ(c.op(e, recs, &fetched), c.result);
    if (c.result == S_OK || c.result == S_FALSE) {
      if (fetched != 99) EXPECT_EQ(fetched, c.fetched);
    }
    for (auto &r : recs) free_object_prop(&r);
  }
  // After one Next(1), a clone starts at the second record and moves alone.
  IVssEnumObject *clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  VSS_OBJECT_PROP a;
  ULONG got = 0;
  ASSERT_EQ(clone->Next(1, &a, &got), S_OK);
  free_object_prop(&a);
  EXPECT_EQ(clone->Skip(2), S_FALSE);  // only the third was left
  EXPECT_EQ(e->Skip(2), S_OK);         // the original is still at the second
  clone->Release();

  size_t before = events(EVENTLOG_INFORMATION_TYPE).size();
  EXPECT_EQ(e->Clone(nullptr), E_POINTER);
  auto info = events(EVENTLOG_INFORMATION_TYPE);
  ASSERT_EQ(info.size(), before + 2);
  EXPECT_EQ(info.back(), "Clone end;");
  e->Release();
}

}  // namespace
