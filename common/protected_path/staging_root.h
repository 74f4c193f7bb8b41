// The staging root of an upgrade, C:\zyrtools_temp, as Setup makes it and as
// Setup and the monitor recognise it.
//
// Setup makes the root for SYSTEM and Administrators only, with that security
// given to CreateDirectory, so that no one else ever had it open, and records
// its identity (volume serial number and file index) under HKLM, where only
// administrators write. A folder at that name is Setup's only while it is the
// recorded folder with that security, and only where the folder rule holds
// the way down to it, the volume root included: whoever may rename what the
// volume root holds can move the root aside, with the script in it, and put
// a folder of their own at its name.
#pragma once
#include <windows.h>

#include "common/win_holders.h"

extern const char kStagingRoot[];  // "C:\zyrtools_temp"

struct StagingRootIdentity {
  DWORD volume, index_high, index_low;
};

// The security the root is made with and recognised by.
class StagingRootSecurity {
 public:
  // valid() is false, with the last error set, when it cannot be built.
  StagingRootSecurity();
  ~StagingRootSecurity();
  StagingRootSecurity(const StagingRootSecurity &) = delete;
  StagingRootSecurity &operator=(const StagingRootSecurity &) = delete;

  bool valid() const { return dacl_ && administrators_; }
  // For CreateDirectory.
  SECURITY_ATTRIBUTES *attributes() { return &attributes_; }
  // The entry open as `h` is a folder of its own (no link), owned by
  // Administrators, with exactly the protected DACL; its identity in *id.
  bool made_so(HANDLE h, StagingRootIdentity *id) const;

 private:
  LocalHolder descriptor_;
  PACL dacl_ = NULL;
  PSID administrators_ = NULL;
  SECURITY_ATTRIBUTES attributes_;
};

// Records `id` as the root Setup made: ERROR_SUCCESS or the registry's error.
LONG RecordStagingRoot(const StagingRootIdentity &id);

// 1 when `h` is open on the root Setup made: the folder it recorded, still
// with the security it was made with. Only then could no one but SYSTEM and
// Administrators ever have written it or anything in it. Else 0.
int IsSetupsStagingRoot(HANDLE h);

// Opens the staging root by the folder rule (HoldProtectedFolder: the volume
// root lets no one else re-point what it holds, the root no one else change
// it), held without delete sharing, and confirms that it is the root Setup
// made. The handle, which the caller closes once it no longer relies on
// what the root holds, or INVALID_HANDLE_VALUE. The volume root's own handle
// is not kept: no one renames a volume root, and only an administrator may
// change its security.
HANDLE HoldSetupsStagingRoot();
