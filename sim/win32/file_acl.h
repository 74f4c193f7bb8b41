// Security that processes of the machine gave its files (file_acl.cpp), by
// lower-case Windows path; it takes precedence over the description's
// "file_security" and is inherited the same way, by the nearest parent.
#pragma once
#include "sim/core/sim_core.h"

namespace sim {
// "S-1-5-32-544" for a SID in Windows' binary form.
std::string sid_text(const void *sid);
json stored_file_security();
// Forgets what was set on `winpath` and everything below it (deleted).
void forget_file_security(const std::string &winpath);
// Records the security descriptor of a newly created file or folder; an SD
// from ConvertStringSecurityDescriptorToSecurityDescriptorA.
void store_created_security(const std::string &winpath, const void *sd);
}  // namespace sim
