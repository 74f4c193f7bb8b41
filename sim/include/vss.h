/* Volume Shadow Copy Service: the types shared by requesters and providers,
 * the object enumerator and the asynchronous operation. */
#pragma once
#include <oaidl.h>
#include <vsserror.h>

#ifndef __RPCNDR_H_VERSION__
/* Defined only when the RPC header has not already declared boolean, so the two definitions do not
   clash. */
typedef unsigned char boolean;
#endif

/* Snapshots, snapshot sets, providers and versions are all identified by GUIDs of this type and
   compared as GUIDs. */
typedef GUID VSS_ID;
typedef WCHAR *VSS_PWSZ;
typedef LONGLONG VSS_TIMESTAMP;

/* VSS_OBJECT_TYPE_COUNT is not a type; it is the number of values before it, for range checks. */
typedef enum _VSS_OBJECT_TYPE {
  VSS_OBJECT_UNKNOWN = 0,
  VSS_OBJECT_NONE = 1,
  VSS_OBJECT_SNAPSHOT_SET = 2,
  VSS_OBJECT_SNAPSHOT = 3,
  VSS_OBJECT_PROVIDER = 4,
  VSS_OBJECT_TYPE_COUNT = 5
} VSS_OBJECT_TYPE;

/* The values are not in phase order: POSTCOMMITTED is 15, after DELETED, so compare states for
   equality rather than with < or >. */
typedef enum _VSS_SNAPSHOT_STATE {
  VSS_SS_UNKNOWN = 0,
  VSS_SS_PREPARING = 1,
  VSS_SS_PROCESSING_PREPARE = 2,
  VSS_SS_PREPARED = 3,
  VSS_SS_PROCESSING_PRECOMMIT = 4,
  VSS_SS_PRECOMMITTED = 5,
  VSS_SS_PROCESSING_COMMIT = 6,
  VSS_SS_COMMITTED = 7,
  VSS_SS_PROCESSING_POSTCOMMIT = 8,
  VSS_SS_PROCESSING_PREFINALCOMMIT = 9,
  VSS_SS_PREFINALCOMMITTED = 10,
  VSS_SS_PROCESSING_POSTFINALCOMMIT = 11,
  VSS_SS_CREATED = 12,
  VSS_SS_ABORTED = 13,
  VSS_SS_DELETED = 14,
  VSS_SS_POSTCOMMITTED = 15,
  VSS_SS_COUNT = 16
} VSS_SNAPSHOT_STATE;

typedef enum _VSS_PROVIDER_TYPE {
  VSS_PROV_UNKNOWN = 0,
  VSS_PROV_SYSTEM = 1,
  VSS_PROV_SOFTWARE = 2,
  VSS_PROV_HARDWARE = 3,
  VSS_PROV_FILESHARE = 4
} VSS_PROVIDER_TYPE;

typedef enum _VSS_BACKUP_TYPE {
  VSS_BT_UNDEFINED = 0,
  VSS_BT_FULL = 1,
  VSS_BT_INCREMENTAL = 2,
  VSS_BT_DIFFERENTIAL = 3,
  VSS_BT_LOG = 4,
  VSS_BT_COPY = 5,
  VSS_BT_OTHER = 6
} VSS_BACKUP_TYPE;

/* The contexts are bit sets: 0x19 is 0x10 | 0x9, and 0x1d adds bit 0x4 to 0x19; the cast keeps
   VSS_CTX_ALL, with all 32 bits set, a LONG value of -1. */
typedef enum _VSS_SNAPSHOT_CONTEXT {
  VSS_CTX_BACKUP = 0,
  VSS_CTX_FILE_SHARE_BACKUP = 0x10,
  VSS_CTX_NAS_ROLLBACK = 0x19,
  VSS_CTX_APP_ROLLBACK = 0x9,
  VSS_CTX_CLIENT_ACCESSIBLE = 0x1d,
  VSS_CTX_ALL = (LONG)0xffffffff
} VSS_SNAPSHOT_CONTEXT;

/* The ids 1 to 13 name the fields of VSS_SNAPSHOT_PROP one to one in field order, from SNAPSHOT_ID
   for m_SnapshotId to STATUS for m_eStatus. */
typedef enum _VSS_SNAPSHOT_PROPERTY_ID {
  VSSPSP_UNKNOWN = 0,
  VSSPSP_SNAPSHOT_ID = 1,
  VSSPSP_SNAPSHOT_SET_ID = 2,
  VSSPSP_SNAPSHOTS_COUNT = 3,
  VSSPSP_SNAPSHOT_DEVICE = 4,
  VSSPSP_ORIGINAL_VOLUME = 5,
  VSSPSP_ORIGINATING_MACHINE = 6,
  VSSPSP_SERVICE_MACHINE = 7,
  VSSPSP_EXPOSED_NAME = 8,
  VSSPSP_EXPOSED_PATH = 9,
  VSSPSP_PROVIDER_ID = 10,
  VSSPSP_ATTRIBUTES = 11,
  VSSPSP_CREATION_TIMESTAMP = 12,
  VSSPSP_STATUS = 13
} VSS_SNAPSHOT_PROPERTY_ID;

/* The six VSS_PWSZ fields point to allocated strings that VssFreeSnapshotProperties releases; copy
   any string needed after that call. */
typedef struct _VSS_SNAPSHOT_PROP {
  VSS_ID m_SnapshotId;
  VSS_ID m_SnapshotSetId;
  LONG m_lSnapshotsCount;
  VSS_PWSZ m_pwszSnapshotDeviceObject;
  VSS_PWSZ m_pwszOriginalVolumeName;
  VSS_PWSZ m_pwszOriginatingMachine;
  VSS_PWSZ m_pwszServiceMachine;
  VSS_PWSZ m_pwszExposedName;
  VSS_PWSZ m_pwszExposedPath;
  VSS_ID m_ProviderId;
  LONG m_lSnapshotAttributes;
  VSS_TIMESTAMP m_tsCreationTimestamp;
  VSS_SNAPSHOT_STATE m_eStatus;
} VSS_SNAPSHOT_PROP, *PVSS_SNAPSHOT_PROP;

typedef struct _VSS_PROVIDER_PROP {
  VSS_ID m_ProviderId;
  VSS_PWSZ m_pwszProviderName;
  VSS_PROVIDER_TYPE m_eProviderType;
  VSS_PWSZ m_pwszProviderVersion;
  VSS_ID m_ProviderVersionId;
  CLSID m_ClassId;
} VSS_PROVIDER_PROP, *PVSS_PROVIDER_PROP;

/* Only one member holds data at a time; the Type of the enclosing VSS_OBJECT_PROP says which. */
typedef union __MIDL___MIDL_itf_vss_0000_0000_0001 {
  VSS_SNAPSHOT_PROP Snap;
  VSS_PROVIDER_PROP Prov;
} VSS_OBJECT_UNION;

/* Type VSS_OBJECT_SNAPSHOT goes with Obj.Snap and VSS_OBJECT_PROVIDER with Obj.Prov; read the
   union only after checking Type. */
typedef struct _VSS_OBJECT_PROP {
  VSS_OBJECT_TYPE Type;
  VSS_OBJECT_UNION Obj;
} VSS_OBJECT_PROP, *PVSS_OBJECT_PROP;

DEFINE_GUID(IID_IVssEnumObject, 0xAE1C7110, 0x2F60, 0x11D3, 0x8A, 0x39, 0x00, 0xC0, 0x4F, 0x72, 0xD8, 0xE3);
DEFINE_GUID(IID_IVssAsync, 0x507C37B4, 0xCF5B, 0x4E95, 0xB0, 0xAF, 0x14, 0xEB, 0x97, 0x67, 0x46, 0x7E);

#ifdef __cplusplus
/* Next fills at most celt entries of rgelt and stores how many it filled in pceltFetched; a count
   below celt means the end was reached. */
struct IVssEnumObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, VSS_OBJECT_PROP *rgelt, ULONG *pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset(void) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IVssEnumObject **ppenum) = 0;
};

/* Wait gives the result of waiting; QueryStatus gives the operation's. */
struct IVssAsync : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Cancel(void) = 0;
  virtual HRESULT STDMETHODCALLTYPE Wait(DWORD dwMilliseconds = INFINITE) = 0;
  /* pHrResult receives the operation's own code, which may still say it is running if the caller
     has not waited for it first. */
  virtual HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT *pHrResult, INT *pReserved) = 0;
};
#endif
