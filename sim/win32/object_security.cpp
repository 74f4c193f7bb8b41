// The security a caller gives a named object, as a record can keep it.
#include <cstring>

#include <windows.h>

#include "sim/win32/file_acl.h"
#include "sim/win32/sim_win32.h"

namespace sim {

// Returns null when no descriptor is given and "unreadable" when its DACL cannot be read. An
// absent or null DACL gives {"dacl": "null"}. Otherwise each ACE is listed with its type, mask and
// SID.
json security_attributes_json(const SECURITY_ATTRIBUTES *sa) {
  if (!sa || !sa->lpSecurityDescriptor) return nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &acl, &defaulted)) return "unreadable";
  if (!present || !acl) return {{"dacl", "null"}};
  json dacl = json::array();
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void *ace = nullptr;
    if (!GetAce(acl, i, &ace)) break;
    auto *h = static_cast<const ACE_HEADER *>(ace);
    DWORD mask;
    // The mask at offset 4 and the SID at offset 8 follow the layout of the allowed and denied
    // ACEs. Any type other than denied is labelled "allow".
    memcpy(&mask, static_cast<const uint8_t *>(ace) + 4, 4);
    dacl.push_back({{"type", h->AceType == ACCESS_DENIED_ACE_TYPE ? "deny" : "allow"},
                    {"mask", mask},
                    {"sid", sid_text(static_cast<const uint8_t *>(ace) + 8)}});
  }
  return {{"dacl", dacl}};
}

}  // namespace sim
