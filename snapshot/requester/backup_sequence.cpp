// The requester's VSS backup pass: one snapshot set of every local drive that
// is neither removable nor a CD-ROM, created through the system's provider.
#include <windows.h>

#include <objbase.h>
#include <string.h>
#include <vsbackup.h>

#include "common/event_log/event_log.h"
#include "common/win_holders.h"
#include "snapshot/provider/provider_identity.h"
#include "snapshot/requester/snapagent.h"

namespace {

const DWORD kDriveListChars = 1024;

// The interfaces of one pass, released in reverse order of declaration:
// the operations, the backup components, and last the library they live in.
struct BackupSession {
  LibraryHolder vssapi;
  ComPtr<IVssBackupComponents> backup;
  ComPtr<IVssAsync> metadata;
  ComPtr<IVssAsync> prepare;
  ComPtr<IVssAsync> snapshot;
};

struct StepFailure {
  const WCHAR *message;
  HRESULT hr;
};

// Waits for an operation and takes its outcome: a wait that succeeds says
// nothing of the operation itself.
HRESULT wait_for(IVssAsync *op) {
  HRESULT hr = op->Wait(INFINITE);
  if (FAILED(hr)) return hr;
  HRESULT status = S_OK;
  hr = op->QueryStatus(&status, NULL);
  if (FAILED(hr)) return hr;
  if (status == VSS_S_ASYNC_FINISHED) return S_OK;
  return FAILED(status) ? status : E_ABORT;
}

// Adds every root of the list whose volume can take part in the set.
HRESULT add_volumes(IVssBackupComponents *backup, WCHAR *roots, DWORD chars) {
  for (WCHAR *root = roots; root < roots + chars && *root; root += wcslen(root) + 1) {
    UINT type = GetDriveTypeW(root);
    // Removable media and CD-ROMs are not the guest's disks, and neither are
    // network shares: VSS refuses them, which would fail the whole set.
    if (type == DRIVE_CDROM || type == DRIVE_REMOVABLE || type == DRIVE_REMOTE) continue;
    VSS_ID snapshot_id;
    HRESULT hr = backup->AddToSnapshotSet(root, kSnapsourceProviderId, &snapshot_id);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Steps 1-14; the first failure ends them. `started` tells whether the
// snapshot set was started, so that a failure after it aborts the backup.
bool run_steps(BackupSession &s, WCHAR *roots, DWORD chars, StepFailure *failure, bool *started) {
  HRESULT hr;
#define STEP(call, text)              \
  if (FAILED(hr = (call))) {          \
    *failure = StepFailure{text, hr}; \
    return false;                     \
  }
  STEP(create_backup_components(s.vssapi.out(), s.backup.out()), L"Error: CreateVssBackupComponents failed\n");
  STEP(s.backup->InitializeForBackup(NULL), L"Error: InitializeForBackup failed\n");
  STEP(s.backup->SetBackupState(true, true, VSS_BT_FULL, false), L"Error: SetBackupState failed\n");
  STEP(s.backup->GatherWriterMetadata(s.metadata.out()), L"Error: GatherWriterMetadata failed\n");
  STEP(wait_for(s.metadata.get()), L"pAsync->Wait failed\n");
  STEP(s.backup->SetContext(VSS_CTX_BACKUP), L"Error: SetContext failed\n");
  VSS_ID set_id;
  memset(&set_id, 0, sizeof(set_id));
  STEP(s.backup->StartSnapshotSet(&set_id), L"StartSnapshotSet failed\n");
  *started = true;
  STEP(add_volumes(s.backup.get(), roots, chars), L"AddToSnapshotSet failed\n");
  STEP(s.backup->SetBackupState(false, false, VSS_BT_COPY, false), L"SetBackupState failed\n");
  STEP(s.backup->PrepareForBackup(s.prepare.out()), L"PrepareForBackup failed\n");
  STEP(wait_for(s.prepare.get()), L"pPrepare->Wait failed\n");
  STEP(s.backup->DoSnapshotSet(s.snapshot.out()), L"DoSnapshotSet failed\n");
  STEP(wait_for(s.snapshot.get()), L"pDoShadowCopy->Wait failed\n");
  STEP(s.backup->FreeWriterMetadata(), L"pFreeWriterMetadata failed\n");
#undef STEP
  return true;
}

}  // namespace

int do_snapshot(void) {
  WCHAR roots[kDriveListChars];
  memset(roots, 0, sizeof(roots));
  DWORD chars = GetLogicalDriveStringsW(kDriveListChars, roots);
  if (chars == 0 || chars > kDriveListChars) {
    set_vss_flag("-1");
    return -1;
  }
  // Later passes find COM initialised and the security set; both calls then
  // fail harmlessly.
  CoInitialize(NULL);
  CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY, NULL, EOAC_NONE,
                       NULL);
  StepFailure failure = {NULL, S_OK};
  bool started = false;
  bool ok;
  {
    BackupSession session;
    ok = run_steps(session, roots, chars, &failure, &started);
    if (!ok) {
      EventLogPrint(EVENTLOG_ERROR_TYPE, L"%ls", failure.message);
      EventLogPrint(EVENTLOG_ERROR_TYPE, L"Error: HRESULT = 0x%08lx\n",
                    static_cast<unsigned long>(static_cast<ULONG>(failure.hr)));
      // A set that was started must not be left to VSS half made.
      if (started) session.backup->AbortBackup();
    }
  }
  set_vss_flag(ok ? "0" : "-1");
  return ok ? 0 : -1;
}
