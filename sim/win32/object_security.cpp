// The security a caller gives a named object, as a record can keep it.
#include <cstring>

#include <windows.h>

#include "sim/win32/sim_win32.h"

namespace sim {

namespace {
std::string sid_string(const uint8_t *b) {
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | b[2 + i];
  std::string out = "S-" + std::to_string(b[0]) + "-" + std::to_string(authority);
  for (int i = 0; i < b[1]; ++i) {
    DWORD sub;
    memcpy(&sub, b + 8 + 4 * i, 4);
    out += "-" + std::to_string(sub);
  }
  return out;
}
}  // namespace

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
    memcpy(&mask, static_cast<const uint8_t *>(ace) + 4, 4);
    dacl.push_back({{"type", h->AceType == ACCESS_DENIED_ACE_TYPE ? "deny" : "allow"},
                    {"mask", mask},
                    {"sid", sid_string(static_cast<const uint8_t *>(ace) + 8)}});
  }
  return {{"dacl", dacl}};
}

}  // namespace sim
