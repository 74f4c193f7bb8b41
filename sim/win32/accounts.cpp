// The machine's accounts and local groups, from the description:
//   "user": "S-1-5-21-1-2-3-500"   the account the machine's processes run as
//                                   (a token's TokenUser; LocalSystem by default)
//   "accounts": {"S-1-5-21-1-2-3-500": {"name": "Administrator", "groups": ["Administrators"]}}
// LookupAccountSidW names these accounts and the well-known SIDs the product
// meets; NetLocalGroupGetMembers (netapi32, found through LoadLibrary) lists
// the accounts of a local group by the name LookupAccountSidW gives it. The
// built-in groups are "Administrators" and "Users" here, as on English and
// Chinese Windows.
#include <cstring>
#include <cwchar>

#include <windows.h>
#include <lm.h>

#include "sim/win32/accounts.h"
#include "sim/win32/file_acl.h"
#include "sim/win32/sim_win32.h"

namespace sim {

std::string process_account() { return description().value("user", std::string("S-1-5-18")); }

}  // namespace sim

using namespace sim;

namespace {

struct AccountName {
  std::string name, domain;
  SID_NAME_USE use;
};

// The name of the account or group `sid` names; false for an unknown SID.
bool account_name(const std::string &sid, AccountName *out) {
  static const struct {
    const char *sid, *name, *domain;
    SID_NAME_USE use;
  } kWellKnown[] = {
      {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
      {"S-1-5-32-545", "Users", "BUILTIN", SidTypeAlias},
  };
  for (auto &w : kWellKnown)
    if (sid == w.sid) {
      *out = {w.name, w.domain, w.use};
      return true;
    }
  json accounts = description().value("accounts", json::object());
  if (!accounts.contains(sid)) return false;
  *out = {accounts[sid].value("name", std::string()), "MACHINE", SidTypeUser};
  return true;
}

}  // namespace

extern "C" {

BOOL WINAPI LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD name_size, LPWSTR domain,
                              LPDWORD domain_size, PSID_NAME_USE use) {
  if ((system && *system) || !sid || !name_size || !domain_size || !use) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  AccountName found;
  if (!account_name(sid_text(sid), &found)) {
    set_error(ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::wstring wname = from_utf8(found.name), wdomain = from_utf8(found.domain);
  if (!name || !domain || *name_size < wname.size() + 1 || *domain_size < wdomain.size() + 1) {
    // Both sizes then tell what is needed, the NUL included.
    *name_size = DWORD(wname.size() + 1);
    *domain_size = DWORD(wdomain.size() + 1);
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wmemcpy(name, wname.c_str(), wname.size() + 1);
  wmemcpy(domain, wdomain.c_str(), wdomain.size() + 1);
  *name_size = DWORD(wname.size());
  *domain_size = DWORD(wdomain.size());
  *use = found.use;
  return TRUE;
}

NET_API_STATUS NET_API_FUNCTION NetLocalGroupGetMembers(LPCWSTR server, LPCWSTR group, DWORD level, LPBYTE *buffer,
                                                        DWORD, LPDWORD read, LPDWORD total, PDWORD_PTR resume) {
  if ((server && *server) || !group || !buffer || !read || !total) return ERROR_INVALID_PARAMETER;
  if (level != 0) return ERROR_INVALID_LEVEL;
  *buffer = nullptr;
  *read = *total = 0;
  if (resume) *resume = 0;
  std::string name = to_utf8(group);
  json accounts = description().value("accounts", json::object());
  bool known = iequals(name, "Administrators") || iequals(name, "Users");
  std::vector<std::vector<uint8_t>> members;
  for (auto &kv : accounts.items()) {
    for (auto &g : kv.value().value("groups", json::array())) {
      if (!g.is_string() || !iequals(g.get<std::string>(), name)) continue;
      known = true;
      std::vector<uint8_t> sid = sid_from_text(kv.key());
      if (!sid.empty()) members.push_back(sid);
    }
  }
  if (!known) return NERR_GroupNotFound;
  if (members.empty()) return NERR_Success;
  // One block: the entries, then the SIDs they point to.
  size_t size = members.size() * sizeof(LOCALGROUP_MEMBERS_INFO_0);
  for (auto &m : members) size += m.size();
  auto *block = static_cast<uint8_t *>(LocalAlloc(LPTR, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto *entries = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0 *>(block);
  uint8_t *at = block + members.size() * sizeof(LOCALGROUP_MEMBERS_INFO_0);
  for (size_t i = 0; i < members.size(); ++i) {
    memcpy(at, members[i].data(), members[i].size());
    entries[i].lgrmi0_sid = at;
    at += members[i].size();
  }
  *buffer = block;
  *read = *total = DWORD(members.size());
  return NERR_Success;
}

NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID buffer) {
  LocalFree(buffer);
  return NERR_Success;
}

}  // extern "C"

SIM_EXPORT("netapi32.dll", NetLocalGroupGetMembers);
SIM_EXPORT("netapi32.dll", NetApiBufferFree);
