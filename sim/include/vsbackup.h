/* The requester's interface to VSS: the backup components. vssapi.dll
 * exports the factory as CreateVssBackupComponentsInternal (and, on older
 * systems, under its decorated C++ names). */
#pragma once
#include <vss.h>
#include <vswriter.h>

DEFINE_GUID(IID_IVssBackupComponents, 0x665C1D5F, 0xC218, 0x414D, 0xA0, 0x5D, 0x7F, 0xEF, 0x5F, 0x9D, 0x5C, 0x86);

#ifdef __cplusplus
/* The methods that return an IVssAsync start work that keeps running after the call; the caller
   waits on that object and then reads QueryStatus for the operation's own result before going on
   to the next step. */
struct IVssBackupComponents : public IUnknown {
  /* The NULL default lets a caller write InitializeForBackup() when it has no saved backup
     document to resume from. */
  virtual HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR bstrXML = NULL) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBackupState(boolean bSelectComponents, boolean bBackupBootableSystemState,
                                                   VSS_BACKUP_TYPE backupType, boolean bPartialFileSupport = 0) = 0;
  virtual HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync **pAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT *pcWriters) = 0;
  virtual HRESULT STDMETHODCALLTYPE FreeWriterMetadata(void) = 0;
  virtual HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync **ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE AbortBackup(void) = 0;
  virtual HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync **ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetContext(LONG lContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID *pSnapshotSetId) = 0;
  /* pidSnapshot receives the new snapshot's id, which GetSnapshotProperties takes once
     DoSnapshotSet has finished. */
  virtual HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ pwszVolumeName, VSS_ID ProviderId,
                                                     VSS_ID *pidSnapshot) = 0;
  virtual HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync **ppAsync) = 0;
  /* The record's strings are allocated for the caller; release them with
     VssFreeSnapshotProperties, which leaves the record itself alone, so the record may sit on the
     stack. */
  virtual HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID SnapshotId, VSS_SNAPSHOT_PROP *pProp) = 0;
};

/* The pointer type for the factory looked up at run time in vssapi.dll under the export names
   given above. */
typedef HRESULT(STDAPICALLTYPE *PFN_CreateVssBackupComponents)(IVssBackupComponents **ppBackup);
#endif

SIM_BEGIN_C
/* Frees the strings of a snapshot record (CoTaskMemFree), not the record. */
void WINAPI VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP *pProp);
SIM_END_C
