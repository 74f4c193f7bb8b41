// The software snapshot provider that VSS creates from CLSID_Provider. Its
// one real task is the commit: while VSS holds the writers frozen it has the
// host take the storage snapshot.
#pragma once
#include <windows.h>

#include <oaidl.h>
#include <vector>
#include <vsprov.h>

#include "snapshot/provider/provider_identity.h"
#include "xenstore/xenbus.h"

// The dual interface of the type library; it has no members of its own.
struct IProvider : public IDispatch {};

// How long the commit waits for the host. VSS holds the writes for 10 s; a
// veto a little before that lets it release them in order.
#define HOST_SNAPSHOT_WAIT_MS 9000

// What the host answered to "2".
enum host_answer {
  HOST_SNAPSHOT_TAKEN,   // "3" (or the key read empty)
  HOST_SNAPSHOT_FAILED,  // "1"
  HOST_NOT_ASKED,        // no connection, or "2" could not be written
  HOST_WAIT_BROKEN,      // the wait for events failed
  HOST_NO_ANSWER,        // nothing within HOST_SNAPSHOT_WAIT_MS
};

// The host's answer in the flag's value: true with *answer set for "3" (or the
// empty value) and "1"; false for any other value, which answers nothing yet.
bool read_host_answer(const char *value, host_answer *answer);

class CProvider : public IProvider, public IVssProviderCreateSnapshotSet, public IVssSoftwareSnapshotProvider {
 public:
  CProvider();
  virtual ~CProvider();
  // Creates one, queried for riid (the object map's creator).
  static HRESULT CreateInstance(REFIID riid, void **ppv);
  // Script 102: the class's keys.
  static HRESULT UpdateRegistry(BOOL do_register);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IDispatch: the interface has no dispatchable members.
  STDMETHODIMP GetTypeInfoCount(UINT *pctinfo) override;
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid, DISPID *rgDispId) override;
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS *pDispParams,
                      VARIANT *pVarResult, EXCEPINFO *pExcepInfo, UINT *puArgErr) override;

  // The collection over m_coll: count, 1-based item copy, enumerator.
  virtual HRESULT STDMETHODCALLTYPE get_Count(long *pcount);
  virtual HRESULT STDMETHODCALLTYPE get_Item(long index, VSS_OBJECT_PROP *pvar);
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown **ppUnk);
  virtual HRESULT STDMETHODCALLTYPE get__NewSnapshotEnum(IUnknown **ppUnk);
  // Asks the host for a snapshot outside VSS; 0, or 1 when it could not ask.
  virtual int STDMETHODCALLTYPE RequestHostSnapshot();

  // IVssProviderCreateSnapshotSet
  STDMETHODIMP EndPrepareSnapshots(VSS_ID SnapshotSetId) override;
  STDMETHODIMP PreCommitSnapshots(VSS_ID SnapshotSetId) override;
  STDMETHODIMP CommitSnapshots(VSS_ID SnapshotSetId) override;
  STDMETHODIMP PostCommitSnapshots(VSS_ID SnapshotSetId, LONG lSnapshotsCount) override;
  STDMETHODIMP PreFinalCommitSnapshots(VSS_ID SnapshotSetId) override;
  STDMETHODIMP PostFinalCommitSnapshots(VSS_ID SnapshotSetId) override;
  STDMETHODIMP AbortSnapshots(VSS_ID SnapshotSetId) override;

  // IVssSoftwareSnapshotProvider
  STDMETHODIMP SetContext(LONG lContext) override;
  STDMETHODIMP GetSnapshotProperties(VSS_ID SnapshotId, VSS_SNAPSHOT_PROP *pProp) override;
  STDMETHODIMP Query(VSS_ID QueriedObjectId, VSS_OBJECT_TYPE eQueriedObjectType, VSS_OBJECT_TYPE eReturnedObjectsType,
                     IVssEnumObject **ppEnum) override;
  STDMETHODIMP DeleteSnapshots(VSS_ID SourceObjectId, VSS_OBJECT_TYPE eSourceObjectType, BOOL bForceDelete,
                               LONG *plDeletedSnapshots, VSS_ID *pNondeletedSnapshotID) override;
  STDMETHODIMP BeginPrepareSnapshot(VSS_ID SnapshotSetId, VSS_ID SnapshotId, VSS_PWSZ pwszVolumeName,
                                    LONG lNewContext) override;
  STDMETHODIMP IsVolumeSupported(VSS_PWSZ pwszVolumeName, BOOL *pbSupportedByThisProvider) override;
  STDMETHODIMP IsVolumeSnapshotted(VSS_PWSZ pwszVolumeName, BOOL *pbSnapshotsPresent,
                                   LONG *plSnapshotCompatibility) override;
  STDMETHODIMP SetSnapshotProperty(VSS_ID SnapshotId, VSS_SNAPSHOT_PROPERTY_ID eSnapshotPropertyId,
                                   VARIANT vProperty) override;
  STDMETHODIMP RevertToSnapshot(VSS_ID SnapshotId) override;
  STDMETHODIMP QueryRevertStatus(VSS_PWSZ pwszVolume, IVssAsync **ppAsync) override;

  // The provider's own open of the XenBus device, with extra CreateFile flags
  // (FILE_FLAG_OVERLAPPED); INVALID_HANDLE_VALUE on failure.
  xenbus_handle open_xenbus_device(DWORD flags = 0);
  // Writes "2" and waits, at most HOST_SNAPSHOT_WAIT_MS, for the host's answer.
  // Whatever the answer, nothing of the wait is left when it returns.
  host_answer take_host_snapshot();
  // Waits, without a bound, until the flag is "3"; used by RequestHostSnapshot.
  void do_watch_snap();

  // State, as VSS leaves it; read by tests.
  std::vector<VSS_OBJECT_PROP> m_coll;          // records enumerated by Query
  std::vector<VSS_OBJECT_PROP> m_snapshotList;  // committed (and queried) records
  VSS_ID m_snapshotSetId;
  VSS_ID m_snapshotId;
  VSS_SNAPSHOT_STATE m_state;
  LONG m_context;
  WCHAR *m_volumeName;  // of the last BeginPrepareSnapshot (CoTaskMemAlloc)

 private:
  struct prepared_volume {
    VSS_ID snapshot_id;
    WCHAR *volume_name;  // CoTaskMemAlloc
  };
  void clear_prepared();
  HRESULT append_committed_records();

  volatile LONG refs_ = 0;
  std::vector<prepared_volume> prepared_;  // every volume of the set being prepared
};

// An enumerator over a vector of records that `owner` keeps; the owner is
// referenced for the enumerator's life. S_OK with *out set, or the failure.
HRESULT create_snapshot_enum(IUnknown *owner, std::vector<VSS_OBJECT_PROP> *collection, IVssEnumObject **out);
