// Security that processes of the machine gave its files (file_acl.cpp), by
// lower-case Windows path; it takes precedence over the description's
// "file_security" and is inherited the same way, by the nearest parent.
#pragma once
#include "sim/core/sim_core.h"

namespace sim {
// "S-1-5-32-544" for a SID in Windows' binary form.
std::string sid_text(const void *sid);
// The binary form of "S-1-..." or an SDDL alias ("BA", "SY", ...); empty when
// the text is neither.
std::vector<uint8_t> sid_from_text(const std::string &text);
json stored_file_security();
// The owner of the file at `winpath` as "S-1-...": what was set, else the
// description's (security.cpp).
std::string file_owner(const std::string &winpath);
// Forgets what was set on `winpath` and everything below it (deleted).
void forget_file_security(const std::string &winpath);
// What was set on `from` and everything below it now belongs to `to` (renamed).
void move_file_security(const std::string &from, const std::string &to);
// Records the security descriptor of a newly created file or folder; an SD
// from ConvertStringSecurityDescriptorToSecurityDescriptorA.
void store_created_security(const std::string &winpath, const void *sd);
}  // namespace sim
