// The staging root as Setup makes it, for tests of what relies on it: made
// with its protected security and recorded as Setup's, in the machine the
// calling process has entered.
#pragma once
#include <windows.h>

#include "common/protected_path/staging_root.h"
#include "common/win_holders.h"

namespace test_support {

// True once the root is made and recorded.
inline bool MakeSetupsStagingRoot() {
  StagingRootSecurity security;
  if (!security.valid() || !CreateDirectoryA(kStagingRoot, security.attributes())) return false;
  HandleHolder root(CreateFileA(kStagingRoot, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  StagingRootIdentity made;
  return root.valid() && security.made_so(root.get(), &made) && RecordStagingRoot(made) == ERROR_SUCCESS;
}

}  // namespace test_support
