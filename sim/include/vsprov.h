/* The provider's interfaces, which VSS calls on a software snapshot provider. */
#pragma once
#include <vss.h>

DEFINE_GUID(IID_IVssSoftwareSnapshotProvider, 0x609E123E, 0x2C5A, 0x44D3, 0x8F, 0x01, 0x0B, 0x1D, 0x9A, 0x47, 0xD1,
            0xFF);
DEFINE_GUID(IID_IVssProviderCreateSnapshotSet, 0x5F894E5B, 0x1E39, 0x4778, 0x8E, 0x23, 0x9A, 0xBA, 0xD9, 0xF0, 0xE0,
            0x8C);

#ifdef __cplusplus
/* VSS asks this interface about single volumes and snapshots: IsVolumeSupported decides whether
   this provider takes a volume, and BeginPrepareSnapshot is called for each volume added to a set
   before the set-wide phases on IVssProviderCreateSnapshotSet. */
struct IVssSoftwareSnapshotProvider : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetContext(LONG lContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID SnapshotId, VSS_SNAPSHOT_PROP *pProp) = 0;
  /* QueriedObjectId is read as an object of eQueriedObjectType, and the enumerator yields objects
     of eReturnedObjectsType. */
  virtual HRESULT STDMETHODCALLTYPE Query(VSS_ID QueriedObjectId, VSS_OBJECT_TYPE eQueriedObjectType,
                                          VSS_OBJECT_TYPE eReturnedObjectsType, IVssEnumObject **ppEnum) = 0;
  /* plDeletedSnapshots receives how many were removed; pNondeletedSnapshotID receives the id of a
     snapshot that could not be deleted. */
  virtual HRESULT STDMETHODCALLTYPE DeleteSnapshots(VSS_ID SourceObjectId, VSS_OBJECT_TYPE eSourceObjectType,
                                                    BOOL bForceDelete, LONG *plDeletedSnapshots,
                                                    VSS_ID *pNondeletedSnapshotID) = 0;
  /* lNewContext carries a VSS_SNAPSHOT_CONTEXT value from vss.h for the snapshot being prepared. */
  virtual HRESULT STDMETHODCALLTYPE BeginPrepareSnapshot(VSS_ID SnapshotSetId, VSS_ID SnapshotId,
                                                         VSS_PWSZ pwszVolumeName, LONG lNewContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsVolumeSupported(VSS_PWSZ pwszVolumeName, BOOL *pbSupportedByThisProvider) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsVolumeSnapshotted(VSS_PWSZ pwszVolumeName, BOOL *pbSnapshotsPresent,
                                                        LONG *plSnapshotCompatibility) = 0;
  /* The VARIANT is passed by value, so the provider copies whatever it must keep past the call. */
  virtual HRESULT STDMETHODCALLTYPE SetSnapshotProperty(VSS_ID SnapshotId,
                                                        VSS_SNAPSHOT_PROPERTY_ID eSnapshotPropertyId,
                                                        VARIANT vProperty) = 0;
  virtual HRESULT STDMETHODCALLTYPE RevertToSnapshot(VSS_ID SnapshotId) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryRevertStatus(VSS_PWSZ pwszVolume, IVssAsync **ppAsync) = 0;
};

/* VSS drives a whole snapshot set through these phases in their declared order, from
   EndPrepareSnapshots to PostFinalCommitSnapshots; AbortSnapshots ends a set that does not get
   through them. */
struct IVssProviderCreateSnapshotSet : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EndPrepareSnapshots(VSS_ID SnapshotSetId) = 0;
  virtual HRESULT STDMETHODCALLTYPE PreCommitSnapshots(VSS_ID SnapshotSetId) = 0;
  virtual HRESULT STDMETHODCALLTYPE CommitSnapshots(VSS_ID SnapshotSetId) = 0;
  /* lSnapshotsCount is the number of snapshots in the set being committed. */
  virtual HRESULT STDMETHODCALLTYPE PostCommitSnapshots(VSS_ID SnapshotSetId, LONG lSnapshotsCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE PreFinalCommitSnapshots(VSS_ID SnapshotSetId) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostFinalCommitSnapshots(VSS_ID SnapshotSetId) = 0;
  virtual HRESULT STDMETHODCALLTYPE AbortSnapshots(VSS_ID SnapshotSetId) = 0;
};
#endif
