/*
 * Recognises the staging root that Setup made, by its security and by its recorded identity.
 * StagingRootSecurity builds one descriptor from kStagingSecurity and uses it both ways:
 * attributes() hands it to CreateDirectory, and made_so() compares a held folder's owner,
 * protected flag and ACEs against it. RecordStagingRoot stores the folder's volume serial and file
 * index under HKLM, and IsSetupsStagingRoot compares them with the held folder's.
 * HoldSetupsStagingRoot holds the way down first and only then tests the held handle, so the
 * folder it approves is the one it returns.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string.h>

#include "common/protected_path/protected_path.h"
#include "common/protected_path/staging_root.h"

const char kStagingRoot[] = "C:\\zyrtools_temp";

namespace {

// Owned by Administrators, full control for SYSTEM and Administrators,
// inherited by everything below, nothing inherited from C:\, where users may
// create folders.
const char kStagingSecurity[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Where only administrators write.
const char kRootKey[] = "SYSTEM\\Setup\\QuarnexPV\\Staging";
const char kRootValue[] = "RootIdentity";

// All three fields must match, because a file index alone can repeat on another volume.
bool same_identity(const StagingRootIdentity &a, const StagingRootIdentity &b) {
  return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

// Read through the handle, so the identity is that of the object held and not of whatever the name
// leads to now; a file or a reparse point gives false.
bool real_folder(HANDLE h, StagingRootIdentity *id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!IsOpenFolderItself(h) || !GetFileInformationByHandle(h, &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// The ACE count, order and every byte, SIDs included, must match. A NULL DACL on either side is a
// mismatch, so a folder without a DACL never passes.
bool same_aces(PACL a, PACL b) {
  if (!a || !b || a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void *x = NULL, *y = NULL;
    if (!GetAce(a, i, &x) || !GetAce(b, i, &y)) return false;
    WORD size = static_cast<ACE_HEADER *>(x)->AceSize;
    if (size != static_cast<ACE_HEADER *>(y)->AceSize || memcmp(x, y, size) != 0) return false;
  }
  return true;
}

// Only a REG_BINARY value of exactly sizeof(StagingRootIdentity) bytes counts; a value of another
// type or size gives false.
bool recorded_identity(StagingRootIdentity *id) {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRootKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof(*id);
  return RegQueryValueExA(key.get(), kRootValue, NULL, &type, reinterpret_cast<BYTE *>(id), &size) == ERROR_SUCCESS &&
         type == REG_BINARY && size == sizeof(*id);
}

}  // namespace

// Either failed step leaves its member NULL, so valid() is false. dacl_ points into descriptor_'s
// block and lives only as long as it does.
StagingRootSecurity::StagingRootSecurity() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  BOOL present = FALSE, defaulted = FALSE;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kStagingSecurity, SDDL_REVISION_1, descriptor_.out(),
                                                            NULL) ||
      !GetSecurityDescriptorDacl(descriptor_.get(), &present, &dacl_, &defaulted))
    dacl_ = NULL;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &administrators_))
    administrators_ = NULL;
  // attributes_ points at this object's own descriptor, which is why copying is deleted.
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_.get();
  attributes_.bInheritHandle = FALSE;
}

StagingRootSecurity::~StagingRootSecurity() {
  if (administrators_) FreeSid(administrators_);
}

// Each test runs only if the one before it passed. SE_DACL_PROTECTED shows that nothing was
// inherited from the volume root. The owner must be Administrators exactly.
bool StagingRootSecurity::made_so(HANDLE h, StagingRootIdentity *id) const {
  PSID owner = NULL;
  PACL dacl = NULL;
  LocalHolder sd;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return valid() && real_folder(h, id) &&
         GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, NULL,
                         &dacl, NULL, sd.out()) == ERROR_SUCCESS &&
         GetSecurityDescriptorControl(sd.get(), &control, &revision) && (control & SE_DACL_PROTECTED) && owner &&
         EqualSid(owner, administrators_) && same_aces(dacl, dacl_);
}

// The key is created when missing. The value has the 12 bytes that recorded_identity requires.
LONG RecordStagingRoot(const StagingRootIdentity &id) {
  KeyHolder key;
  LONG st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRootKey, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, NULL,
                            key.out(), NULL);
  if (st == ERROR_SUCCESS)
    st = RegSetValueExA(key.get(), kRootValue, 0, REG_BINARY, reinterpret_cast<const BYTE *>(&id), sizeof(id));
  return st;
}

// No recorded value, or a folder that does not match it, gives 0.
int IsSetupsStagingRoot(HANDLE h) {
  StagingRootSecurity security;
  StagingRootIdentity now, recorded;
  return security.made_so(h, &now) && recorded_identity(&recorded) && same_identity(now, recorded);
}

// There are two handles: handles[0] is the volume root and handles[1] is the root itself. On
// success handles[1] is taken out by --held, so the loop closes only handles[0]. On any failure
// all handles are closed and INVALID_HANDLE_VALUE is returned.
HANDLE HoldSetupsStagingRoot() {
  HANDLE handles[2];
  int held = 0;
  char failed[MAX_PATH];
  if (!HoldProtectedFolder(kStagingRoot, handles, 2, &held, failed)) return INVALID_HANDLE_VALUE;
  HANDLE root = INVALID_HANDLE_VALUE;
  if (held == 2 && IsSetupsStagingRoot(handles[1])) root = handles[--held];
  while (held > 0) CloseHandle(handles[--held]);
  return root;
}
