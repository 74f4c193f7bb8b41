// CProvider: its life, its bookkeeping for VSS and its registration keys.
#include "snapshot/provider/provider.h"

#include <objbase.h>
#include <string.h>

#include <new>

#include "common/event_log/event_log.h"
#include "snapshot/provider/com_module.h"
#include "snapshot/provider/function_tracer.h"
#include "snapshot/provider/snapshot_records.h"

// Each INFO line goes to the event log as an information entry.
#define INFO(...) EventLogPrint(EVENTLOG_INFORMATION_TYPE, __VA_ARGS__)

CProvider::CProvider() : m_state(VSS_SS_UNKNOWN), m_context(0), m_volumeName(NULL) {
  CFunctionTracer ft(L"CProvider::CProvider");
  INFO(L"Construction");
  memset(&m_snapshotSetId, 0, sizeof(m_snapshotSetId));
  memset(&m_snapshotId, 0, sizeof(m_snapshotId));
  // Each live provider holds a module lock, released in the destructor, so the DLL stays loaded
  // while the provider exists.
  _Module.Lock();
}

CProvider::~CProvider() {
  CFunctionTracer ft(L"CProvider::~CProvider");
  INFO(L"Deconstruction");
  // Both lists own the strings of their records, and prepared_ owns its volume names; all of them
  // are freed here.
  for (auto &r : m_coll) free_object_prop(&r);
  for (auto &r : m_snapshotList) free_object_prop(&r);
  clear_prepared();
  CoTaskMemFree(m_volumeName);
  _Module.Unlock();
}

HRESULT CProvider::CreateInstance(REFIID riid, void **ppv) {
  CProvider *p = new (std::nothrow) CProvider();
  if (!p) return E_OUTOFMEMORY;
  // The reference taken here is dropped once the query is done, so the new object's life rests on
  // the reference the query adds for the caller.
  p->AddRef();
  HRESULT hr = p->QueryInterface(riid, ppv);
  p->Release();
  return hr;
}

HRESULT CProvider::QueryInterface(REFIID riid, void **ppv) {
  // IID_IUnknown and IID_IDispatch both resolve to the IProvider base in the first entry. Each
  // cast goes through CProvider so the pointer is adjusted for the right base.
  static const com_interface_entry map[] = {
      {&IID_IProvider, [](void *o) -> IUnknown * { return static_cast<IProvider *>(static_cast<CProvider *>(o)); }},
      {&IID_IDispatch, [](void *o) -> IUnknown * { return static_cast<IProvider *>(static_cast<CProvider *>(o)); }},
      {&IID_IVssSoftwareSnapshotProvider,
       [](void *o) -> IUnknown * { return static_cast<IVssSoftwareSnapshotProvider *>(static_cast<CProvider *>(o)); }},
      {&IID_IVssProviderCreateSnapshotSet,
       [](void *o) -> IUnknown * { return static_cast<IVssProviderCreateSnapshotSet *>(static_cast<CProvider *>(o)); }},
  };
  return com_query_interface(this, map, sizeof(map) / sizeof(map[0]), riid, ppv);
}

ULONG CProvider::AddRef() { return ULONG(InterlockedIncrement(&refs_)); }

ULONG CProvider::Release() { return com_release(this, &refs_); }

// ---- IDispatch ----

HRESULT CProvider::GetTypeInfoCount(UINT *pctinfo) {
  // No type information is offered, so GetTypeInfo and GetIDsOfNames fail and Invoke finds no
  // member.
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

HRESULT CProvider::GetTypeInfo(UINT, LCID, ITypeInfo **ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = NULL;
  return DISP_E_BADINDEX;
}

HRESULT CProvider::GetIDsOfNames(REFIID, LPOLESTR *, UINT cNames, LCID, DISPID *rgDispId) {
  // Every requested slot gets DISPID_UNKNOWN, even though the call fails as a whole.
  for (UINT i = 0; rgDispId && i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT CProvider::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) {
  return DISP_E_MEMBERNOTFOUND;
}

// ---- collection ----

HRESULT CProvider::get_Count(long *pcount) {
  if (!pcount) return E_POINTER;
  *pcount = long(m_coll.size());
  return S_OK;
}

HRESULT CProvider::get_Item(long index, VSS_OBJECT_PROP *pvar) {
  if (!pvar) return E_POINTER;
  // Items are numbered from 1. With three records, index 3 reads m_coll[2], index 0 gives
  // E_INVALIDARG and index 4 gives E_FAIL.
  if (index < 1) return E_INVALIDARG;
  if (size_t(index) > m_coll.size()) return E_FAIL;
  return copy_object_prop(pvar, &m_coll[size_t(index) - 1]);
}

// An enumerator over one of the provider's lists, returned as IUnknown.
static HRESULT new_enum_unknown(IUnknown *owner, std::vector<VSS_OBJECT_PROP> *collection, IUnknown **ppUnk) {
  // The out pointer is cleared first, so a failed creation leaves it NULL.
  if (!ppUnk) return E_POINTER;
  *ppUnk = NULL;
  IVssEnumObject *e = NULL;
  HRESULT hr = create_snapshot_enum(owner, collection, &e);
  if (SUCCEEDED(hr)) *ppUnk = e;
  return hr;
}

HRESULT CProvider::get__NewEnum(IUnknown **ppUnk) {
  return new_enum_unknown(static_cast<IProvider *>(this), &m_coll, ppUnk);
}

HRESULT CProvider::get__NewSnapshotEnum(IUnknown **ppUnk) {
  return new_enum_unknown(static_cast<IProvider *>(this), &m_snapshotList, ppUnk);
}

// ---- the snapshot set ----

void CProvider::clear_prepared() {
  for (auto &v : prepared_) CoTaskMemFree(v.volume_name);
  prepared_.clear();
}

HRESULT CProvider::BeginPrepareSnapshot(VSS_ID SnapshotSetId, VSS_ID SnapshotId, VSS_PWSZ pwszVolumeName,
                                        LONG lNewContext) {
  CFunctionTracer ft(L"CProvider::BeginPrepareSnapshot");
  INFO(L"BeginPrepareSnapshot (%ls) ", pwszVolumeName ? pwszVolumeName : L"");
  if (!pwszVolumeName) return E_INVALIDARG;
  // Makes two copies. name becomes m_volumeName, and kept goes with the volume into prepared_,
  // where a committed record later takes it over. Both are freed if either allocation fails.
  WCHAR *name = task_string(pwszVolumeName);
  WCHAR *kept = task_string(pwszVolumeName);
  if (!name || !kept) {
    CoTaskMemFree(name);
    CoTaskMemFree(kept);
    return E_OUTOFMEMORY;
  }
  // Volumes left from a set that never reached its commit or abort.
  if (!prepared_.empty() && m_snapshotSetId != SnapshotSetId) clear_prepared();
  // The check above still uses the previous set's id, because m_snapshotSetId is only updated
  // below. For example, two volumes left over from set A are dropped when set B's first volume
  // arrives, and B's volume is then the only one kept.
  try {
    prepared_.push_back(prepared_volume{SnapshotId, kept});
  } catch (...) {
    CoTaskMemFree(name);
    CoTaskMemFree(kept);
    return E_OUTOFMEMORY;
  }
  // The state changes only after the push succeeds, so a failed call leaves the previous volume,
  // context and ids in place.
  CoTaskMemFree(m_volumeName);
  m_volumeName = name;
  m_context = lNewContext;
  m_snapshotSetId = SnapshotSetId;
  m_state = VSS_SS_PREPARING;
  m_snapshotId = SnapshotId;
  return S_OK;
}

HRESULT CProvider::EndPrepareSnapshots(VSS_ID) {
  CFunctionTracer ft(L"CProvider::EndPrepareSnapshots");
  INFO(L"EndPrepareSnapshots");
  return S_OK;
}

HRESULT CProvider::PreCommitSnapshots(VSS_ID) {
  CFunctionTracer ft(L"CProvider::PreCommitSnapshots");
  INFO(L"PreCommitSnapshots");
  return S_OK;
}

// A record for every volume of the set, each with its own strings.
HRESULT CProvider::append_committed_records() {
  // Each record takes its set id and attributes from the provider's current set id and context.
  // Its timestamp is GetTickCount, which counts milliseconds since the system started and is not a
  // calendar time.
  for (auto &v : prepared_) {
    VSS_OBJECT_PROP rec;
    memset(&rec, 0, sizeof(rec));
    rec.Type = VSS_OBJECT_SNAPSHOT;
    VSS_SNAPSHOT_PROP &s = rec.Obj.Snap;
    s.m_SnapshotId = v.snapshot_id;
    s.m_SnapshotSetId = m_snapshotSetId;
    s.m_lSnapshotsCount = 1;
    s.m_ProviderId = kSnapsourceProviderId;
    s.m_lSnapshotAttributes = m_context;
    s.m_tsCreationTimestamp = VSS_TIMESTAMP(GetTickCount());
    s.m_eStatus = VSS_SS_COMMITTED;
    s.m_pwszOriginalVolumeName = v.volume_name;
    // The record takes the name from prepared_. The entry is cleared only after the push succeeds,
    // so after a failed push the name stays with prepared_ and is freed only once.
    try {
      m_snapshotList.push_back(rec);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    v.volume_name = NULL;  // the record owns it now
  }
  // Every entry is NULL by now, so this call only empties the list.
  clear_prepared();
  return S_OK;
}

HRESULT CProvider::CommitSnapshots(VSS_ID) {
  CFunctionTracer ft(L"CProvider::CommitSnapshots");
  INFO(L"Begin CommitSnapshots");
  // Only HOST_SNAPSHOT_TAKEN lets the commit go on. A reported failure, or any other answer such
  // as no answer in time or a request that never went out, vetoes the set.
  switch (take_host_snapshot()) {
    case HOST_SNAPSHOT_TAKEN:
      break;
    case HOST_SNAPSHOT_FAILED:
      EventLogPrint(EVENTLOG_ERROR_TYPE, L"last failure in release writer got the provider process stuck");
      return VSS_E_PROVIDER_VETO;
    default:
      // Already logged where it failed. A commit without the host's snapshot
      // must not let VSS complete the set.
      return VSS_E_PROVIDER_VETO;
  }
  HRESULT hr = append_committed_records();
  // m_state becomes VSS_SS_COMMITTED only when every record was added; a failed append returns
  // with the state unchanged.
  if (FAILED(hr)) return hr;
  m_state = VSS_SS_COMMITTED;
  return S_OK;
}

HRESULT CProvider::PostCommitSnapshots(VSS_ID, LONG) {
  CFunctionTracer ft(L"CProvider::PostCommitSnapshots");
  INFO(L"PostCommitSnapshots");
  m_state = VSS_SS_CREATED;
  // Only the first record in m_snapshotList is marked VSS_SS_CREATED. Later records, including
  // those of later sets, keep the status they were given.
  if (!m_snapshotList.empty()) m_snapshotList[0].Obj.Snap.m_eStatus = VSS_SS_CREATED;
  return S_OK;
}

HRESULT CProvider::PreFinalCommitSnapshots(VSS_ID) {
  CFunctionTracer ft(L"CProvider::PreFinalCommitSnapshots");
  INFO(L"PreFinalCommitSnapshots");
  return S_OK;
}

HRESULT CProvider::PostFinalCommitSnapshots(VSS_ID) {
  CFunctionTracer ft(L"CProvider::PostFinalCommitSnapshots");
  INFO(L"PostFinalCommitSnapshots");
  return S_OK;
}

HRESULT CProvider::AbortSnapshots(VSS_ID) {
  CFunctionTracer ft(L"CProvider::AbortSnapshots");
  INFO(L"AbortSnapshots");
  // Only prepared volumes are dropped; committed records, m_volumeName and the state stay as they
  // were.
  clear_prepared();
  return S_OK;
}

// ---- IVssSoftwareSnapshotProvider ----

HRESULT CProvider::SetContext(LONG lContext) {
  CFunctionTracer ft(L"CProvider::SetContext");
  INFO(L"SetContext");
  // Committed records take this context as their attributes, unless BeginPrepareSnapshot
  // overwrites it first.
  m_context = lContext;
  return S_OK;
}

HRESULT CProvider::GetSnapshotProperties(VSS_ID SnapshotId, VSS_SNAPSHOT_PROP *pProp) {
  CFunctionTracer ft(L"CProvider::GetSnapshotProperties");
  INFO(L"GetSnapshotProperties");
  if (!pProp) return E_POINTER;
  // Searches the committed records in order and copies the first one whose id matches.
  for (auto &r : m_snapshotList)
    if (r.Type == VSS_OBJECT_SNAPSHOT && r.Obj.Snap.m_SnapshotId == SnapshotId)
      return copy_snapshot_prop(pProp, &r.Obj.Snap);
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT CProvider::DeleteSnapshots(VSS_ID, VSS_OBJECT_TYPE, BOOL, LONG *plDeletedSnapshots,
                                   VSS_ID *pNondeletedSnapshotID) {
  CFunctionTracer ft(L"CProvider::DeleteSnapshots");
  INFO(L"DeleteSnapshots");
  // Nothing is removed from m_snapshotList; the call reports zero deletions and no failed id.
  if (plDeletedSnapshots) *plDeletedSnapshots = 0;
  if (pNondeletedSnapshotID) *pNondeletedSnapshotID = GUID_NULL;
  return S_OK;
}

HRESULT CProvider::IsVolumeSupported(VSS_PWSZ, BOOL *pbSupportedByThisProvider) {
  CFunctionTracer ft(L"CProvider::IsVolumeSupported");
  INFO(L"IsVolumeSupported");
  if (!pbSupportedByThisProvider) return E_POINTER;
  *pbSupportedByThisProvider = TRUE;
  return S_OK;
}

HRESULT CProvider::IsVolumeSnapshotted(VSS_PWSZ, BOOL *pbSnapshotsPresent, LONG *plSnapshotCompatibility) {
  CFunctionTracer ft(L"CProvider::IsVolumeSnapshotted");
  INFO(L"IsVolumeSnapshotted");
  // Both out pointers are optional, and both report that there are no snapshots.
  if (pbSnapshotsPresent) *pbSnapshotsPresent = FALSE;
  if (plSnapshotCompatibility) *plSnapshotCompatibility = 0;
  return S_OK;
}

HRESULT CProvider::SetSnapshotProperty(VSS_ID, VSS_SNAPSHOT_PROPERTY_ID, VARIANT) {
  CFunctionTracer ft(L"CProvider::SetSnapshotProperty");
  INFO(L"SetSnapshotProperty");
  return S_OK;
}

HRESULT CProvider::RevertToSnapshot(VSS_ID) {
  CFunctionTracer ft(L"CProvider::RevertToSnapshot");
  INFO(L"RevertToSnapshot");
  return S_OK;
}

HRESULT CProvider::QueryRevertStatus(VSS_PWSZ, IVssAsync **ppAsync) {
  CFunctionTracer ft(L"CProvider::QueryRevertStatus");
  INFO(L"QueryRevertStatus");
  if (ppAsync) *ppAsync = NULL;
  // No revert is ever in progress here.
  return VSS_E_OBJECT_NOT_FOUND;
}

// ---- registration: script 102 ----

HRESULT CProvider::UpdateRegistry(BOOL do_register) {
  // Parents come before their children, so a forced key's old subtree is cleared before its
  // children are written. "CLSID" is never removed as a whole, and %MODULE% in InprocServer32
  // becomes this module's path.
  static const rgs_key keys[] = {
      {L"snapsource.Provider.1", RGS_NORMAL, L"Provider Class", NULL, NULL},
      {L"snapsource.Provider.1\\CLSID", RGS_NORMAL, SNAPSOURCE_CLSID_TEXT, NULL, NULL},
      {L"snapsource.Provider", RGS_NORMAL, L"Provider Class", NULL, NULL},
      {L"snapsource.Provider\\CLSID", RGS_NORMAL, SNAPSOURCE_CLSID_TEXT, NULL, NULL},
      {L"snapsource.Provider\\CurVer", RGS_NORMAL, L"snapsource.Provider.1", NULL, NULL},
      {L"CLSID", RGS_NO_REMOVE, NULL, NULL, NULL},
      {L"CLSID\\" SNAPSOURCE_CLSID_TEXT, RGS_FORCE_REMOVE, L"Provider Class", NULL, NULL},
      {L"CLSID\\" SNAPSOURCE_CLSID_TEXT L"\\ProgID", RGS_NORMAL, L"snapsource.Provider.1", NULL, NULL},
      {L"CLSID\\" SNAPSOURCE_CLSID_TEXT L"\\VersionIndependentProgID", RGS_NORMAL, L"snapsource.Provider", NULL, NULL},
      {L"CLSID\\" SNAPSOURCE_CLSID_TEXT L"\\Programmable", RGS_FORCE_REMOVE, NULL, NULL, NULL},
      {L"CLSID\\" SNAPSOURCE_CLSID_TEXT L"\\InprocServer32", RGS_NORMAL, L"%MODULE%", L"ThreadingModel", L"Apartment"},
      {L"CLSID\\" SNAPSOURCE_CLSID_TEXT L"\\TypeLib", RGS_NORMAL, SNAPSOURCE_LIBID_TEXT, NULL, NULL},
  };
  return _Module.UpdateRegistryFromData(keys, sizeof(keys) / sizeof(keys[0]), do_register);
}
