// Tokens and privileges, security identifiers, ACLs and the security of the
// machine's files.
//
// A process's token holds the privileges the description grants
// ("privileges": [names]; by default those of LocalSystem); what a process
// enables or disables is recorded ("privileges"). Its account is the
// description's "user" (win32/accounts.cpp).
//
// File security comes from "file_security" in the description, by Windows path:
//   "file_security": {"C:\\QX_TOOLS": {"owner": "Users",
//                      "dacl": [{"sid": "Users", "mask": 1179817, "type": "allow", "flags": 0}]}}
// "dacl": "null" is a NULL DACL (everyone has full access); a JSON null would not
// survive the merge of a description. An entry's "type" is "allow", "deny",
// or one of the other allow entries in Windows' layouts: "allow_callback"
// (application data after the SID), "allow_object" and
// "allow_callback_object" (object flags and an object type GUID before it).
// A path without an entry takes its nearest listed folder's, unless that is
// a volume root. The system volume's root, its Program Files folders and what
// lies below them, unlisted, have what the description's Windows version
// gives them (system_folder_security); what the system volume's root lists
// does not pass into its Program Files folders. Everything else below a
// volume root, down to the nearest listed folder, has what the root passes
// down, as Windows gives a new file or folder at its creation (inherit_from),
// owned by Administrators; with nothing passed down, or on another volume
// whose root is not listed, the default of an installed file: owner
// Administrators; SYSTEM and Administrators full control, Users read and
// execute. A 32-bit machine has no "Program Files (x86)": one there is an
// ordinary folder of the root.
#include <sys/stat.h>

#include <cstring>
#include <map>

#include <windows.h>
#include <aclapi.h>

#include "sim/core/sim_core.h"
#include "sim/win32/accounts.h"
#include "sim/win32/file_acl.h"
#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

struct PrivilegeName {
  const char *name;
  DWORD luid;
};
const PrivilegeName kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},     {"SeAssignPrimaryTokenPrivilege", 3}, {"SeLockMemoryPrivilege", 4},
    {"SeIncreaseQuotaPrivilege", 5},   {"SeTcbPrivilege", 7},                {"SeSecurityPrivilege", 8},
    {"SeTakeOwnershipPrivilege", 9},   {"SeLoadDriverPrivilege", 10},        {"SeSystemProfilePrivilege", 11},
    {"SeSystemtimePrivilege", 12},     {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14}, {"SeCreatePagefilePrivilege", 15},
    {"SeCreatePermanentPrivilege", 16}, {"SeBackupPrivilege", 17},            {"SeRestorePrivilege", 18},
    {"SeShutdownPrivilege", 19},       {"SeDebugPrivilege", 20},             {"SeAuditPrivilege", 21},
    {"SeSystemEnvironmentPrivilege", 22}, {"SeChangeNotifyPrivilege", 23},   {"SeRemoteShutdownPrivilege", 24},
    {"SeUndockPrivilege", 25},         {"SeManageVolumePrivilege", 28},      {"SeImpersonatePrivilege", 29},
    {"SeCreateGlobalPrivilege", 30},   {"SeTimeZonePrivilege", 34},
};

const char *privilege_name(DWORD luid) {
  for (auto &p : kPrivileges)
    if (p.luid == luid) return p.name;
  return nullptr;
}

struct TokenObject : Object {
  DWORD access = 0;
};

bool held(const char *name) {
  json d = description();
  if (!d.contains("privileges")) return true;
  for (auto &p : d["privileges"])
    if (p.is_string() && iequals(p.get<std::string>(), name)) return true;
  return false;
}

// ---- SIDs ----

std::vector<uint8_t> make_sid(uint64_t authority, const std::vector<DWORD> &subs) {
  std::vector<uint8_t> b(8 + 4 * subs.size());
  b[0] = 1;
  b[1] = uint8_t(subs.size());
  for (int i = 0; i < 6; ++i) b[2 + i] = uint8_t(authority >> (8 * (5 - i)));
  for (size_t i = 0; i < subs.size(); ++i) memcpy(&b[8 + 4 * i], &subs[i], 4);
  return b;
}

std::optional<std::vector<uint8_t>> well_known(WELL_KNOWN_SID_TYPE t) {
  switch (t) {
    case WinNullSid: return make_sid(0, {0});
    case WinWorldSid: return make_sid(1, {0});
    case WinCreatorOwnerSid: return make_sid(3, {0});
    case WinAuthenticatedUserSid: return make_sid(5, {11});
    case WinLocalSystemSid: return make_sid(5, {18});
    case WinBuiltinAdministratorsSid: return make_sid(5, {32, 544});
    case WinBuiltinUsersSid: return make_sid(5, {32, 545});
  }
  return std::nullopt;
}

// "S-1-5-32-544" or one of the usual names.
std::vector<uint8_t> parse_sid(const std::string &text) {
  static const std::map<std::string, std::string> aliases = {
      {"system", "S-1-5-18"},
      {"administrators", "S-1-5-32-544"},
      {"users", "S-1-5-32-545"},
      {"everyone", "S-1-1-0"},
      {"authenticated users", "S-1-5-11"},
      {"creator owner", "S-1-3-0"},
      {"power users", "S-1-5-32-547"},
      {"trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
  };
  auto it = aliases.find(lower(text));
  std::string s = it == aliases.end() ? text : it->second;
  std::vector<DWORD> parts;
  size_t pos = 2;  // after "S-"
  std::vector<uint64_t> nums;
  while (pos < s.size()) {
    size_t next = s.find('-', pos);
    nums.push_back(std::stoull(s.substr(pos, next - pos)));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  if (nums.size() < 2) return make_sid(0, {0});
  for (size_t i = 2; i < nums.size(); ++i) parts.push_back(DWORD(nums[i]));
  return make_sid(nums[1], parts);
}

size_t sid_length(const void *sid) { return 8 + 4 * size_t(static_cast<const uint8_t *>(sid)[1]); }
bool valid_sid(const void *sid) {
  auto *b = static_cast<const uint8_t *>(sid);
  return b && b[0] == 1 && b[1] <= 15;
}

// ---- file security ----

// The entry of the path or its nearest listed parent; *found false when none is listed.
json security_entry(const std::string &winpath, bool *found, std::string *from = nullptr) {
  *found = true;
  json all = description().value("file_security", json::object());
  std::map<std::string, json> by_path;
  for (auto &kv : all.items()) by_path[lower(full_windows_path(kv.key()))] = kv.value();
  // What the machine's processes set wins over the description.
  json stored = stored_file_security();
  for (auto &kv : stored.items()) by_path[kv.key()] = kv.value();
  std::string p = lower(full_windows_path(winpath));
  for (;;) {
    auto it = by_path.find(p);
    if (it != by_path.end()) {
      if (from) *from = p;
      return it->second;
    }
    size_t s = p.rfind('\\');
    if (p.size() <= 3 || s == std::string::npos) break;
    p = p.substr(0, s == 2 ? 3 : s);  // the parent; "C:\" after "C:\x"
  }
  *found = false;
  return json::object();
}

// "c:\\" of the volume Windows lives on.
std::string system_root() { return lower(description().value("windows_dir", std::string("C:\\Windows"))).substr(0, 3); }

// The Program Files folders Windows makes on the machine: the 32-bit one
// only on 64-bit Windows.
std::vector<const char *> program_files_names() {
  if (machine_is_64()) return {"program files", "program files (x86)"};
  return {"program files"};
}

// Whether `winpath` is one of the system volume's Program Files folders or
// lies below one.
bool below_program_files(const std::string &winpath) {
  std::string p = lower(full_windows_path(winpath)), root = system_root();
  for (const char *name : program_files_names()) {
    std::string program_files = root + name;
    if (p.compare(0, program_files.size(), program_files) == 0 &&
        (p.size() == program_files.size() || p[program_files.size()] == '\\'))
      return true;
  }
  return false;
}

// What each Windows version gives the system volume's root, its Program
// Files folders and what lies below them, for such a path that nothing
// listed covers; nullopt for any other path (a file or folder of its own
// gets the default of an installed file).
//
// Windows 2000: the root lets everyone do everything, in it and below it.
// XP and Server 2003: the root belongs to the administrators; users may read
// it, add folders to it and to the folders below it, and add files below it
// (not in it); whoever makes something there owns it (CREATOR OWNER).
// Windows 2000, XP and Server 2003 protect Program Files with entries of its
// own: users read, Power Users change (write, delete) it and everything
// below it.
// Vista and later: the root lets authenticated users add folders, this
// folder only (and passes them modify on what lies below); Program Files
// belongs to TrustedInstaller, whose full control passes to every folder
// below; files below have the default.
std::optional<json> system_folder_security(const std::string &winpath, bool folder) {
  std::string p = lower(full_windows_path(winpath));
  std::string root = system_root();
  if (root.size() < 3 || p.compare(0, 3, root) != 0) return std::nullopt;
  const json os = description().value("os", json::object());
  const int major = os.value("major", 10), minor = os.value("minor", 0);
  const bool windows2000 = major < 5 || (major == 5 && minor == 0), before_vista = major < 6;
  auto ace = [](const char *sid, DWORD mask, int flags) {
    return json{{"sid", sid}, {"mask", mask}, {"flags", flags}, {"type", "allow"}};
  };
  const int kThis = 0, kAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
            kBelow = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, kFolders = CONTAINER_INHERIT_ACE,
            kFoldersBelow = CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, kInherited = 0x10 /* INHERITED_ACE */;
  const DWORD kFull = 0x1F01FF, kModify = 0x1301BF, kReadExecute = 0x1200A9, kAddFile = 0x2, kAddSubfolder = 0x4;
  const DWORD kGenericAll = 0x10000000, kGenericReadExecute = 0xA0000000,
              kGenericModify = 0xE0010000 /* read, write, execute, delete */;
  if (p == root) {
    if (windows2000) return json{{"owner", "Administrators"}, {"dacl", {ace("Everyone", kFull, kAll)}}};
    if (before_vista)
      return json{
          {"owner", "Administrators"},
          {"dacl",
           {ace("Administrators", kFull, kAll), ace("SYSTEM", kFull, kAll), ace("Creator Owner", kGenericAll, kBelow),
            ace("Users", kReadExecute, kAll), ace("Users", kAddSubfolder, kFolders),
            ace("Users", kAddFile, kFoldersBelow), ace("Everyone", kReadExecute, kThis)}}};
    return json{{"owner", "TrustedInstaller"},
                {"dacl",
                 {ace("Administrators", kFull, kAll), ace("SYSTEM", kFull, kAll), ace("Users", kReadExecute, kAll),
                  ace("Authenticated Users", kModify, kBelow), ace("Authenticated Users", kAddSubfolder, kThis)}}};
  }
  for (const char *name : program_files_names()) {
    std::string program_files = root + name;
    const bool below = p.size() > program_files.size() && p.compare(0, program_files.size(), program_files) == 0 &&
                       p[program_files.size()] == '\\';
    if (before_vista && p == program_files)
      return json{{"owner", "Administrators"},
                  {"protected", true},
                  {"dacl",
                   {ace("Users", kReadExecute, kThis), ace("Users", kGenericReadExecute, kBelow),
                    ace("Power Users", kModify, kThis), ace("Power Users", kGenericModify, kBelow),
                    ace("Administrators", kFull, kThis), ace("Administrators", kGenericAll, kBelow),
                    ace("SYSTEM", kFull, kThis), ace("SYSTEM", kGenericAll, kBelow),
                    ace("Creator Owner", kGenericAll, kBelow)}}};
    if (before_vista && below) {
      json dacl = {ace("Users", kReadExecute, kInherited | (folder ? kAll : kThis)),
                   ace("Power Users", kModify, kInherited | (folder ? kAll : kThis)),
                   ace("Administrators", kFull, kInherited | (folder ? kAll : kThis)),
                   ace("SYSTEM", kFull, kInherited | (folder ? kAll : kThis))};
      if (folder) dacl.push_back(ace("Creator Owner", kGenericAll, kInherited | kBelow));
      return json{{"owner", "Administrators"}, {"dacl", dacl}};
    }
    if (p == program_files)
      return json{
          {"owner", "TrustedInstaller"},
          {"dacl",
           {ace("TrustedInstaller", kFull, kThis), ace("TrustedInstaller", kGenericAll, kFoldersBelow),
            ace("SYSTEM", kModify, kThis), ace("SYSTEM", kGenericAll, kBelow), ace("Administrators", kModify, kThis),
            ace("Administrators", kGenericAll, kBelow), ace("Users", kReadExecute, kThis),
            ace("Users", kGenericReadExecute, kBelow), ace("Creator Owner", kGenericAll, kBelow)}}};
    if (folder && below)
      return json{
          {"owner", "Administrators"},
          {"dacl",
           {ace("TrustedInstaller", kFull, kInherited),
            ace("TrustedInstaller", kGenericAll, kInherited | kFoldersBelow), ace("SYSTEM", kFull, kInherited | kAll),
            ace("Administrators", kFull, kInherited | kAll), ace("Users", kReadExecute, kInherited | kAll),
            ace("Creator Owner", kGenericAll, kInherited | kBelow)}}};
  }
  return std::nullopt;
}

struct AceSpec {
  uint8_t type;
  uint8_t flags;
  DWORD mask;
  std::vector<uint8_t> sid;
  std::vector<uint8_t> before_sid, after_sid;  // what the entry's type keeps around its SID
};

// An entry of the description's "dacl" in its type's layout.
AceSpec ace_of(const json &a) {
  AceSpec ace{ACCESS_ALLOWED_ACE_TYPE, a.value("flags", uint8_t(0)), a.value("mask", 0u),
              parse_sid(a.value("sid", std::string())), {}, {}};
  const std::string type = a.value("type", std::string("allow"));
  // A conditional expression's application data ("artx", then the expression).
  const std::vector<uint8_t> condition = {'a', 'r', 't', 'x', 0, 0, 0, 0};
  // Flags ACE_OBJECT_TYPE_PRESENT, then the object type's GUID.
  std::vector<uint8_t> object = {1, 0, 0, 0};
  for (int i = 0; i < 16; ++i) object.push_back(uint8_t(0xA0 + i));
  if (type == "deny") ace.type = ACCESS_DENIED_ACE_TYPE;
  if (type == "allow_callback") {
    ace.type = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    ace.after_sid = condition;
  }
  if (type == "allow_object" || type == "allow_callback_object") {
    ace.type = type == "allow_object" ? ACCESS_ALLOWED_OBJECT_ACE_TYPE : ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    ace.before_sid = object;
    if (type == "allow_callback_object") ace.after_sid = condition;
  }
  return ace;
}

std::vector<uint8_t> build_acl(const std::vector<AceSpec> &aces) {
  std::vector<uint8_t> body;
  for (auto &a : aces) {
    WORD size = WORD(8 + a.before_sid.size() + a.sid.size() + a.after_sid.size());
    uint8_t hdr[8] = {a.type, a.flags, uint8_t(size), uint8_t(size >> 8)};
    memcpy(hdr + 4, &a.mask, 4);
    body.insert(body.end(), hdr, hdr + 8);
    body.insert(body.end(), a.before_sid.begin(), a.before_sid.end());
    body.insert(body.end(), a.sid.begin(), a.sid.end());
    body.insert(body.end(), a.after_sid.begin(), a.after_sid.end());
  }
  ACL acl{};
  acl.AclRevision = ACL_REVISION;
  acl.AclSize = WORD(sizeof(ACL) + body.size());
  acl.AceCount = WORD(aces.size());
  std::vector<uint8_t> out(sizeof(ACL));
  memcpy(out.data(), &acl, sizeof(ACL));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (process != GetCurrentProcess() || !token) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("token.open")) {
    set_error(*e);
    return FALSE;
  }
  auto t = std::make_shared<TokenObject>();
  t->access = access;
  *token = add_handle(t);
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid) {
  if ((system && *system) || !name || !luid) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("token.lookup_privilege")) {
    set_error(*e);
    return FALSE;
  }
  for (auto &p : kPrivileges)
    if (iequals(p.name, name)) {
      luid->LowPart = p.luid;
      luid->HighPart = 0;
      return TRUE;
    }
  set_error(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD, PTOKEN_PRIVILEGES,
                                  PDWORD ret_len) {
  auto t = get<TokenObject>(token);
  if (!t) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(t->access & TOKEN_ADJUST_PRIVILEGES)) {
    set_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto e = fault("token.adjust")) {
    set_error(*e);
    return FALSE;
  }
  if (ret_len) *ret_len = 0;
  if (disable_all) {
    set_error(ERROR_SUCCESS);
    return TRUE;
  }
  if (!state) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool all = true;
  for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
    const char *name = privilege_name(state->Privileges[i].Luid.LowPart);
    if (!name || !held(name)) {
      all = false;
      continue;
    }
    bool on = state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
    append_record("privileges", {{"name", name}, {"enabled", on}});
  }
  set_error(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// TokenUser: the account the machine's processes run as (win32/accounts.cpp),
// its SID after the structure in the caller's buffer.
BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, PDWORD needed) {
  auto t = get<TokenObject>(token);
  if (!t) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(t->access & TOKEN_QUERY)) {
    set_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (cls != TokenUser || !needed) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<uint8_t> sid = sid_from_text(process_account());
  if (sid.empty()) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = DWORD(sizeof(TOKEN_USER) + sid.size());
  if (!info || size < *needed) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto *user = static_cast<TOKEN_USER *>(info);
  user->User.Sid = static_cast<uint8_t *>(info) + sizeof(TOKEN_USER);
  user->User.Attributes = 0;
  memcpy(user->User.Sid, sid.data(), sid.size());
  return TRUE;
}

BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  auto w = well_known(type);
  return w && valid_sid(sid) && sid_length(sid) == w->size() && memcmp(sid, w->data(), w->size()) == 0;
}

BOOL WINAPI GetAclInformation(PACL acl, LPVOID info, DWORD len, ACL_INFORMATION_CLASS cls) {
  if (!acl || !info || cls != AclSizeInformation || len < sizeof(ACL_SIZE_INFORMATION)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto *s = static_cast<ACL_SIZE_INFORMATION *>(info);
  s->AceCount = acl->AceCount;
  s->AclBytesInUse = acl->AclSize;
  s->AclBytesFree = 0;
  return TRUE;
}

BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID *ace) {
  if (!acl || !ace || index >= acl->AceCount) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint8_t *p = reinterpret_cast<uint8_t *>(acl) + sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) p += reinterpret_cast<ACE_HEADER *>(p)->AceSize;
  *ace = p;
  return TRUE;
}

}  // extern "C"

namespace {

const int kObjectInherit = OBJECT_INHERIT_ACE, kContainerInherit = CONTAINER_INHERIT_ACE,
          kNoPropagate = NO_PROPAGATE_INHERIT_ACE, kInheritOnly = INHERIT_ONLY_ACE, kInheritedAce = INHERITED_ACE;

// Generic rights as a file or folder maps them.
DWORD file_rights(DWORD mask) {
  DWORD out = mask & 0x0FFFFFFF;
  if (mask & 0x80000000) out |= 0x120089;  // GENERIC_READ
  if (mask & 0x40000000) out |= 0x120116;  // GENERIC_WRITE
  if (mask & 0x20000000) out |= 0x1200A0;  // GENERIC_EXECUTE
  if (mask & 0x10000000) out |= 0x1F01FF;  // GENERIC_ALL
  return out;
}

// What a new file or folder owned by `owner` gets from its folder's entry
// `parent`, as Windows gives it at creation: every entry the folder passes
// to it, marked inherited. An entry both in force on a new folder and passed
// on below it, that names CREATOR OWNER or generic rights, becomes two: one
// in force for the owner with the rights mapped, one passed on as it was.
// nullopt when the folder passes nothing down (the creator's default
// applies).
std::optional<json> inherit_from(const json &parent, bool folder, const std::string &owner) {
  if (!parent.contains("dacl") || !parent["dacl"].is_array()) return std::nullopt;
  const std::vector<uint8_t> creator_owner = make_sid(3, {0});
  json dacl = json::array();
  for (const json &a : parent["dacl"]) {
    const int flags = a.value("flags", 0);
    const DWORD mask = a.value("mask", 0u);
    const bool for_owner = parse_sid(a.value("sid", std::string())) == creator_owner;
    json in_force = a;
    in_force["flags"] = kInheritedAce;
    in_force["mask"] = file_rights(mask);
    if (for_owner) in_force["sid"] = owner;
    if (!folder) {
      if (flags & kObjectInherit) dacl.push_back(in_force);
      continue;
    }
    json passed_on = a;
    if (flags & kContainerInherit) {
      if (flags & kNoPropagate) {
        dacl.push_back(in_force);
      } else if (for_owner || file_rights(mask) != mask) {
        dacl.push_back(in_force);
        passed_on["flags"] = (flags & (kObjectInherit | kContainerInherit)) | kInheritOnly | kInheritedAce;
        dacl.push_back(passed_on);
      } else {
        passed_on["flags"] = (flags & (kObjectInherit | kContainerInherit)) | kInheritedAce;
        dacl.push_back(passed_on);
      }
    } else if ((flags & kObjectInherit) && !(flags & kNoPropagate)) {
      passed_on["flags"] = kObjectInherit | kInheritOnly | kInheritedAce;
      dacl.push_back(passed_on);
    }
  }
  if (dacl.empty()) return std::nullopt;
  return json{{"owner", owner}, {"dacl", dacl}};
}

bool is_folder(const std::string &name) {
  struct stat st {};
  std::string host = host_path(name);
  return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The security the file at `name` has: its listed entry or its nearest
// listed folder's, else what Windows gives a system folder, else what its
// volume's root passes down to it through the folders on the way, else the
// default.
json effective_entry(const std::string &name) {
  bool listed = false;
  std::string from;
  const std::string path = wow64_redirect(name);
  json entry = security_entry(path, &listed, &from);
  const std::string p = lower(full_windows_path(path));
  if (listed && (from.size() != 3 || from == p)) return entry;
  const bool folder = is_folder(name);
  // Program Files keeps entries of its own: what the root was given does
  // not pass to it or below it.
  if (auto system_folder = system_folder_security(path, folder)) return *system_folder;
  if (p.size() <= 3 || below_program_files(path)) return json::object();
  if (!listed) {
    auto stock = system_folder_security(p.substr(0, 3), true);
    if (!stock) return json::object();
    entry = *stock;
  }
  // Down from the root, each folder on the way made with what its parent
  // passes down.
  for (size_t at = 3; at < p.size();) {
    size_t end = p.find('\\', at);
    if (end == std::string::npos) end = p.size();
    auto inherited = inherit_from(entry, end < p.size() || folder, "Administrators");
    if (!inherited) return json::object();
    entry = *inherited;
    at = end + 1;
  }
  return entry;
}

// The security of the file at `name` as one LocalAlloc block.
DWORD security_of_path(const std::string &name, SECURITY_INFORMATION info, PSID *owner, PSID *group, PACL *dacl,
                       PACL *sacl, PSECURITY_DESCRIPTOR *sd) {
  json entry = effective_entry(name);
  std::vector<uint8_t> owner_sid = parse_sid(entry.value("owner", std::string("Administrators")));
  bool null_dacl = entry.contains("dacl") && (entry["dacl"].is_null() || entry["dacl"] == "null");
  std::vector<AceSpec> aces;
  if (entry.contains("dacl") && entry["dacl"].is_array()) {
    for (auto &a : entry["dacl"]) aces.push_back(ace_of(a));
  } else if (!null_dacl) {
    aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, parse_sid("SYSTEM"), {}, {}},
            {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, parse_sid("Administrators"), {}, {}},
            {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1200A9, parse_sid("Users"), {}, {}}};
  }
  std::vector<uint8_t> acl = build_acl(aces);
  // One block, freed with LocalFree: a header, the owner SID, the ACL.
  const size_t header = 40;
  size_t acl_at = (header + owner_sid.size() + 3) & ~size_t(3);
  uint8_t *block = static_cast<uint8_t *>(LocalAlloc(LPTR, acl_at + acl.size()));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  block[0] = 1;
  SECURITY_DESCRIPTOR_CONTROL control = SE_SELF_RELATIVE | SE_DACL_PRESENT;
  if (entry.value("protected", false)) control |= SE_DACL_PROTECTED;
  memcpy(block + 2, &control, sizeof(control));
  memcpy(block + header, owner_sid.data(), owner_sid.size());
  memcpy(block + acl_at, acl.data(), acl.size());
  if (owner) *owner = (info & OWNER_SECURITY_INFORMATION) ? block + header : nullptr;
  if (group) *group = nullptr;
  if (sacl) *sacl = nullptr;
  if (dacl) *dacl = (info & DACL_SECURITY_INFORMATION) && !null_dacl ? reinterpret_cast<PACL>(block + acl_at) : nullptr;
  *sd = block;
  return ERROR_SUCCESS;
}

}  // namespace

std::string sim::file_owner(const std::string &winpath) {
  std::vector<uint8_t> owner = parse_sid(effective_entry(winpath).value("owner", std::string("Administrators")));
  return sid_text(owner.data());
}

extern "C" {

DWORD WINAPI GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID *owner,
                                   PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd) {
  if (!name || type != SE_FILE_OBJECT || !sd) return ERROR_INVALID_PARAMETER;
  if (auto e = fault("security.get")) return *e;
  std::string host = host_path(name);
  struct stat st {};
  if (host.empty() || stat(host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  return security_of_path(name, info, owner, group, dacl, sacl, sd);
}

// Security is kept by path: a handle reads that of the path it was opened with.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID *owner, PSID *group,
                             PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd) {
  std::string name;
  bool still_there = false;
  if (type != SE_FILE_OBJECT || !sd) return ERROR_INVALID_PARAMETER;
  if (!opened_file_path(handle, &name, &still_there)) return ERROR_INVALID_HANDLE;
  if (auto e = fault("security.get")) return *e;
  return security_of_path(name, info, owner, group, dacl, sacl, sd);
}

}  // extern "C"
