// Setting the security of the machine's files: security descriptors from
// their string form, SIDs built by authority and sub-authorities, and the
// security that CreateDirectory or SetNamedSecurityInfo give a path, kept in
// file_security_set.json (read by GetNamedSecurityInfoA, security.cpp):
//   {"c:\\zyrtools_temp": {"owner": "S-1-5-32-544", "protected": true,
//                          "dacl": [{"sid": "S-1-5-18", "mask": 2032127, "type": "allow", "flags": 3}]}}
// A new object whose descriptor names no owner gets the description's
// "default_owner" (a SID or a well-known name; Administrators by default).
// SetSecurityInfo acts on the file a handle was opened on. Fault point
// "security.set".
#include <sys/stat.h>

#include <cstring>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "sim/win32/file_acl.h"
#include "sim/win32/sim_win32.h"

namespace sim {
namespace {

// Every descriptor built here begins with this marker, and as_sim_sd compares all eight bytes,
// including the trailing zeros.
const char kSdMagic[8] = "SIMSD1";

// The descriptor that ConvertStringSecurityDescriptorToSecurityDescriptorA
// hands out: a header, then the DACL.
struct SimSd {
  char magic[8];
  // Written with snprintf, so a longer SID text is cut to 79 characters plus the terminator.
  char owner[80];  // "S-1-..." or empty
  DWORD has_dacl;
  DWORD protected_dacl;
  // Byte offset from the start of this header to the ACL;
  // ConvertStringSecurityDescriptorToSecurityDescriptorA always sets it to sizeof(SimSd), with the
  // ACEs right after the ACL header.
  DWORD acl_offset;
};

// Gives null for a null pointer or a block without the marker, which lets callers tell these
// descriptors from others.
const SimSd *as_sim_sd(const void *sd) {
  auto *s = static_cast<const SimSd *>(sd);
  return s && memcmp(s->magic, kSdMagic, sizeof(kSdMagic)) == 0 ? s : nullptr;
}

// Turns "S-1-..." text, or one of the listed two-letter aliases, into a binary SID: revision byte,
// sub-authority count, the 6-byte big-endian authority, then each sub-authority as 4 native-order
// bytes. Any malformed text gives an empty vector. For example, "BA" becomes S-1-5-32-544, so nums
// is {1,5,32,544} and the result is 16 bytes with b[1]=2 and b[7]=5.
std::vector<uint8_t> sid_bytes(const std::string &text) {
  static const std::pair<const char *, const char *> aliases[] = {
      {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"WD", "S-1-1-0"}, {"IU", "S-1-5-4"},
      {"AU", "S-1-5-11"}, {"CO", "S-1-3-0"}};
  std::string s = text;
  for (auto &a : aliases)
    if (text == a.first) s = a.second;
  if (s.compare(0, 4, "S-1-") != 0) return {};
  std::vector<uint64_t> nums;
  // Parsing starts at the revision digit, so nums[0] is the revision and nums[1] the authority;
  // the "S-1-" prefix check already fixes the revision at 1.
  size_t pos = 2;
  while (pos <= s.size()) {
    size_t next = s.find('-', pos);
    std::string part = s.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return {};
    nums.push_back(std::stoull(part));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  // There must be a revision and an authority, and at most 15 sub-authorities.
  if (nums.size() < 2 || nums.size() > 17) return {};
  std::vector<uint8_t> b(8 + 4 * (nums.size() - 2));
  b[0] = 1;
  b[1] = uint8_t(nums.size() - 2);
  for (int i = 0; i < 6; ++i) b[2 + i] = uint8_t(nums[1] >> (8 * (5 - i)));
  for (size_t i = 2; i < nums.size(); ++i) {
    DWORD sub = DWORD(nums[i]);
    memcpy(&b[8 + 4 * (i - 2)], &sub, 4);
  }
  return b;
}

// Walks AceCount ACEs from just past the ACL header: the type and flags are in the 4-byte ACE
// header, the mask at offset 4 and the SID at offset 8, and each step advances by AceSize. Any
// type other than deny is reported as "allow".
json dacl_json(const ACL *acl) {
  json out = json::array();
  const uint8_t *p = reinterpret_cast<const uint8_t *>(acl) + sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    auto *h = reinterpret_cast<const ACE_HEADER *>(p);
    DWORD mask;
    memcpy(&mask, p + 4, 4);
    out.push_back({{"type", h->AceType == ACCESS_DENIED_ACE_TYPE ? "deny" : "allow"},
                   {"flags", h->AceFlags},
                   {"mask", mask},
                   {"sid", sid_text(p + 8)}});
    p += h->AceSize;
  }
  return out;
}

// Stored keys are lowercase full paths taken after WOW64 redirection, so different spellings of
// one file share one entry.
std::string key_of(const std::string &winpath) { return lower(full_windows_path(wow64_redirect(winpath))); }

// Read, change and write all happen under the lock file, so two processes updating at once do not
// drop each other's entries.
void update_stored(const std::function<void(json &)> &fn) {
  std::string dir = machine_dir();
  FileLock lock(dir + "/file_security_set.lock");
  json all = read_json(dir + "/file_security_set.json", json::object());
  fn(all);
  write_json(dir + "/file_security_set.json", all);
}

}  // namespace

// The inverse of sid_bytes: revision, then the authority read as a 48-bit big-endian number, then
// b[1] sub-authorities. The 16-byte BA SID reads back as "S-1-5-32-544".
std::string sid_text(const void *sid) {
  auto *b = static_cast<const uint8_t *>(sid);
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

std::vector<uint8_t> sid_from_text(const std::string &text) { return sid_bytes(text); }

// Takes the same lock as update_stored, so a read never interleaves with another process's update.
json stored_file_security() {
  std::string dir = machine_dir();
  FileLock lock(dir + "/file_security_set.lock");
  return read_json(dir + "/file_security_set.json", json::object());
}

// Drops the path's own entry and every entry below it; comparing against key plus a backslash
// keeps a sibling such as "c:\a2" when "c:\a" is forgotten.
void forget_file_security(const std::string &winpath) {
  std::string key = key_of(winpath);
  update_stored([&](json &all) {
    json kept = json::object();
    for (auto &kv : all.items())
      if (kv.key() != key && kv.key().compare(0, key.size() + 1, key + "\\") != 0) kept[kv.key()] = kv.value();
    all = kept;
  });
}

// Entries for the path and its descendants are re-keyed by swapping the prefix, so moving c:\a to
// c:\b turns c:\a\x into c:\b\x. A moved entry is always assigned, while an unmoved one is kept
// only if its key is still free, so moved entries replace whatever sat at the destination.
void move_file_security(const std::string &from, const std::string &to) {
  std::string old_key = key_of(from), new_key = key_of(to);
  update_stored([&](json &all) {
    json kept = json::object();
    for (auto &kv : all.items()) {
      const std::string &k = kv.key();
      if (k == old_key || k.compare(0, old_key.size() + 1, old_key + "\\") == 0)
        kept[new_key + k.substr(old_key.size())] = kv.value();
      else if (!kept.contains(k))
        kept[k] = kv.value();
    }
    all = kept;
  });
}

// Only descriptors from the string form are stored; any other descriptor leaves the stored
// security unchanged. The new entry replaces any earlier one for the path, and it holds "dacl"
// only when the descriptor has one.
void store_created_security(const std::string &winpath, const void *sd) {
  const SimSd *s = as_sim_sd(sd);
  if (!s) return;
  // A descriptor without an owner gives the creator's default owner: for an
  // elevated administrator the Administrators group, but on Windows XP the
  // administrator's own account ("default_owner" in the description).
  std::string default_owner = description().value("default_owner", std::string("S-1-5-32-544"));
  json entry = {{"owner", s->owner[0] ? std::string(s->owner) : default_owner}, {"protected", s->protected_dacl != 0}};
  if (s->has_dacl)
    entry["dacl"] = dacl_json(reinterpret_cast<const ACL *>(reinterpret_cast<const uint8_t *>(s) + s->acl_offset));
  update_stored([&](json &all) { all[key_of(winpath)] = entry; });
}

}  // namespace sim

using namespace sim;

namespace {

// "FA", "GA", "FR", "FX" or a hexadecimal mask.
bool parse_rights(const std::string &r, DWORD *mask) {
  // After "0x", strtoul reads hex digits up to the first other character.
  if (r == "FA") *mask = FILE_ALL_ACCESS;
  else if (r == "GA") *mask = GENERIC_ALL;
  else if (r == "FR") *mask = FILE_GENERIC_READ;
  else if (r == "FX") *mask = FILE_GENERIC_EXECUTE;
  else if (r.compare(0, 2, "0x") == 0) *mask = DWORD(strtoul(r.c_str() + 2, nullptr, 16));
  else return false;
  return true;
}

bool parse_ace_flags(const std::string &f, BYTE *flags) {
  *flags = 0;
  // Flags come in two-letter tokens, and an empty string gives 0. The condition comes down to i <
  // f.size(), so an odd last letter forms a one-letter token and fails.
  for (size_t i = 0; i + 1 < f.size() + 1 && i < f.size(); i += 2) {
    std::string t = f.substr(i, 2);
    if (t == "OI") *flags |= OBJECT_INHERIT_ACE;
    else if (t == "CI") *flags |= CONTAINER_INHERIT_ACE;
    else if (t == "IO") *flags |= INHERIT_ONLY_ACE;
    else if (t == "ID") *flags |= INHERITED_ACE;
    else return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Only "O:" and "D:" parts are understood, and any other part fails with ERROR_INVALID_PARAMETER.
// The result is one LocalAlloc block laid out as SimSd, ACL, then ACEs, and it is freed with
// LocalFree.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision, PSECURITY_DESCRIPTOR *sd,
                                                                 PULONG size) {
  if (!text || !sd || revision != SDDL_REVISION_1) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string s = text, owner;
  bool has_dacl = false, prot = false;
  std::vector<uint8_t> aces;
  WORD count = 0;
  size_t at = 0;
  auto bad = [] {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  };
  while (at < s.size()) {
    if (s.compare(at, 2, "O:") == 0) {
      size_t end = s.find_first_of(":(", at + 2);
      // The owner text stops one character before the next ':' or '(', which leaves out the letter
      // of the following tag. In "O:BAD:(...)" the next ':' follows 'D', so end points at 'D' and
      // the owner is "BA".
      end = end == std::string::npos ? s.size() : end - 1;
      std::vector<uint8_t> sid = sid_bytes(s.substr(at + 2, end - at - 2));
      if (sid.empty()) return bad();
      owner = sid_text(sid.data());
      at = end;
    } else if (s.compare(at, 2, "D:") == 0) {
      has_dacl = true;
      at += 2;
      // Letters between "D:" and the first '(' are DACL flags, and only 'P' (protected) is kept.
      while (at < s.size() && s[at] != '(' && s[at] != ':') {
        if (s[at] == 'P') prot = true;
        ++at;
      }
      while (at < s.size() && s[at] == '(') {
        size_t end = s.find(')', at);
        if (end == std::string::npos) return bad();
        std::vector<std::string> f;
        std::string body = s.substr(at + 1, end - at - 1), cur;
        for (char c : body) {
          if (c == ';') {
            f.push_back(cur);
            cur.clear();
          } else {
            cur.push_back(c);
          }
        }
        f.push_back(cur);
        DWORD mask = 0;
        BYTE flags = 0;
        // An ACE needs exactly six ';'-separated fields: type;flags;rights;two GUID fields that
        // are never read;SID. For example, "A;OICI;FA;;;SY".
        std::vector<uint8_t> sid = f.size() == 6 ? sid_bytes(f[5]) : std::vector<uint8_t>();
        if (sid.empty() || (f[0] != "A" && f[0] != "D") || !parse_ace_flags(f[1], &flags) || !parse_rights(f[2], &mask))
          return bad();
        // The size is 4 header bytes plus the 4-byte mask plus the SID; for SY (12 bytes) that is
        // 20.
        WORD ace_size = WORD(8 + sid.size());
        uint8_t head[8] = {BYTE(f[0] == "A" ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE), flags,
                           BYTE(ace_size), BYTE(ace_size >> 8)};
        memcpy(head + 4, &mask, 4);
        aces.insert(aces.end(), head, head + 8);
        aces.insert(aces.end(), sid.begin(), sid.end());
        ++count;
        at = end + 1;
      }
    } else {
      return bad();
    }
  }
  size_t total = sizeof(SimSd) + sizeof(ACL) + aces.size();
  auto *block = static_cast<uint8_t *>(LocalAlloc(LPTR, total));
  if (!block) {
    set_error(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  SimSd head{};
  memcpy(head.magic, kSdMagic, sizeof(kSdMagic));
  snprintf(head.owner, sizeof(head.owner), "%s", owner.c_str());
  head.has_dacl = has_dacl;
  head.protected_dacl = prot;
  head.acl_offset = sizeof(SimSd);
  ACL acl{};
  acl.AclRevision = ACL_REVISION;
  acl.AclSize = WORD(sizeof(ACL) + aces.size());
  acl.AceCount = count;
  memcpy(block, &head, sizeof(head));
  memcpy(block + sizeof(SimSd), &acl, sizeof(acl));
  if (!aces.empty()) memcpy(block + sizeof(SimSd) + sizeof(ACL), aces.data(), aces.size());
  *sd = block;
  if (size) *size = ULONG(total);
  return TRUE;
}

// Only descriptors built here are accepted, and the returned DACL points into sd, so it is valid
// only while sd is.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL *dacl, LPBOOL defaulted) {
  const SimSd *s = as_sim_sd(sd);
  if (!s || !present || !dacl) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *present = s->has_dacl != 0;
  *dacl = s->has_dacl ? reinterpret_cast<PACL>(const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(s)) + s->acl_offset)
                      : nullptr;
  if (defaulted) *defaulted = FALSE;
  return TRUE;
}

// A descriptor from the string form, or one GetSecurityInfo handed out: its
// control word follows the revision byte and a pad byte, as Windows lays it out.
BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                         LPDWORD revision) {
  if (!sd || !control || !revision) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *revision = 1;
  if (const SimSd *s = as_sim_sd(sd)) {
    *control = SECURITY_DESCRIPTOR_CONTROL((s->has_dacl ? SE_DACL_PRESENT : 0) | (s->protected_dacl ? SE_DACL_PROTECTED : 0));
    return TRUE;
  }
  // For any other descriptor, the control word is read from byte offset 2.
  memcpy(control, static_cast<const uint8_t *>(sd) + 2, sizeof(*control));
  return TRUE;
}

}  // extern "C"

namespace {

// Sets the security of the file at `name`. A file that no longer sits there
// (its handle's path now names another) keeps its change to itself: the
// record tells, the path's own security stays.
DWORD set_security(const std::string &name, bool still_there, SECURITY_INFORMATION info, PSID owner, PACL dacl) {
  std::string key = key_of(name);
  // A file that moved away starts from an empty entry, so its change never touches the stored
  // entry of the path it left.
  json current = still_there ? stored_file_security().value(key, json::object()) : json::object();
  if ((info & OWNER_SECURITY_INFORMATION) && owner) current["owner"] = sid_text(owner);
  if (info & DACL_SECURITY_INFORMATION) {
    current["dacl"] = dacl ? dacl_json(dacl) : json("null");
    current["protected"] = (info & PROTECTED_DACL_SECURITY_INFORMATION) != 0;
  }
  // A change that names no owner keeps the one the file has.
  if (!current.contains("owner")) current["owner"] = file_owner(name);
  if (still_there) update_stored([&](json &all) { all[key] = current; });
  json record = {{"path", full_windows_path(name)}, {"security", current}};
  if (!still_there) record["moved_away"] = true;
  append_record("file_security", record);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

DWORD WINAPI SetNamedSecurityInfoA(LPSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID,
                                   PACL dacl, PACL) {
  // The fault point is checked before the existence check, so an armed "security.set" wins even
  // for a missing path.
  if (!name || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (auto e = fault("security.set")) return *e;
  std::string host = host_path(name);
  struct stat st {};
  if (host.empty() || stat(host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  return set_security(name, true, info, owner, dacl);
}

DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID, PACL dacl,
                             PACL) {
  std::string name;
  bool still_there = false;
  if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (!opened_file_path(handle, &name, &still_there)) return ERROR_INVALID_HANDLE;
  // As on Windows, the handle must have been opened with the right to change
  // what is set.
  OpenedFile opened;
  // Setting both owner and DACL needs both WRITE_OWNER and WRITE_DAC; a handle opened with
  // GENERIC_ALL passes, and a handle that opened_file does not describe is not checked.
  DWORD needed = ((info & OWNER_SECURITY_INFORMATION) ? DWORD(WRITE_OWNER) : 0) |
                 ((info & DACL_SECURITY_INFORMATION) ? DWORD(WRITE_DAC) : 0);
  if (opened_file(handle, &opened) && !(opened.access & GENERIC_ALL) && (opened.access & needed) != needed)
    return ERROR_ACCESS_DENIED;
  if (auto e = fault("security.set")) return *e;
  // Whether the path still names the file is decided after a hold of the
  // fault point, when the change is made.
  opened_file_path(handle, &name, &still_there);
  return set_security(name, still_there, info, owner, dacl);
}

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                     DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID *sid) {
  // Accepts 1 to 8 sub-authorities, matching the eight parameters. The block has the same layout
  // sid_bytes builds, so sid_text and EqualSid read it, and FreeSid releases it with LocalFree.
  if (!authority || !sid || count == 0 || count > 8) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  auto *b = static_cast<uint8_t *>(LocalAlloc(LPTR, 8 + 4 * size_t(count)));
  if (!b) {
    set_error(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  b[0] = 1;
  b[1] = count;
  memcpy(b + 2, authority->Value, 6);
  memcpy(b + 8, subs, 4 * size_t(count));
  *sid = b;
  return TRUE;
}

PVOID WINAPI FreeSid(PSID sid) {
  LocalFree(sid);
  return nullptr;
}

BOOL WINAPI EqualSid(PSID a, PSID b) {
  if (!a || !b) return FALSE;
  auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  size_t n = 8 + 4 * size_t(x[1]);
  // The sub-authority counts must match, and then the revision, count, authority and every
  // sub-authority must be equal byte for byte.
  return x[1] == y[1] && memcmp(x, y, n) == 0;
}

}  // extern "C"
