#include <windows.h>
#include <aclapi.h>

#include <string.h>

#include "common/protected_path/protected_path.h"
#include "common/system_library.h"

namespace {

// The object ACEs' Flags: which of the two GUIDs before the SID are present.
const DWORD kObjectTypePresent = 0x1, kInheritedObjectTypePresent = 0x2;

// A SID in Windows' layout, for one that no well-known type names.
struct FixedSid {
  BYTE revision;
  BYTE count;
  BYTE authority[6];
  DWORD sub[6];
};
// Written out rather than asked of IsWellKnownSid, which Windows 2000 lacks.
const FixedSid kLocalSystem = {1, 1, {0, 0, 0, 0, 0, 5}, {18}};
const FixedSid kAdministrators = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};
// NT SERVICE\TrustedInstaller: since Vista the owner of the system's folders
// and Program Files, with full control of them and of the folders below.
const FixedSid kTrustedInstaller = {
    1, 6, {0, 0, 0, 0, 0, 5}, {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u}};

// BUILTIN\Power Users: before Vista Windows lets them change Program Files
// and everything below it, and by design they can make themselves
// administrators there (replace a program that an administrator or a
// service runs); an entry of theirs opens no way that is not already open.
// From Vista on the group is an ordinary one.
const FixedSid kPowerUsers = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 547}};

typedef LONG(WINAPI *GetVersion_fn)(OSVERSIONINFOW *);

// Whether Power Users count with the administrators: only before Vista, by
// the kernel's own version, which no compatibility layer lowers as it does
// GetVersionEx's. Every ntdll since Windows 2000 exports RtlGetVersion: one
// that does not tells nothing of the version, and they count for nothing.
bool power_users_trusted() {
  GetVersion_fn get_version = NtdllFunction<GetVersion_fn>("RtlGetVersion");
  if (!get_version) return false;
  OSVERSIONINFOW version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  return get_version(&version) == 0 && version.dwMajorVersion < 6;
}

bool is_trusted_sid(PSID sid, bool power_users) {
  return EqualSid(sid, const_cast<FixedSid *>(&kLocalSystem)) ||
         EqualSid(sid, const_cast<FixedSid *>(&kAdministrators)) ||
         EqualSid(sid, const_cast<FixedSid *>(&kTrustedInstaller)) ||
         (power_users && EqualSid(sid, const_cast<FixedSid *>(&kPowerUsers)));
}

class SecurityDescriptorHolder {
 public:
  SecurityDescriptorHolder() : sd_(NULL) {}
  ~SecurityDescriptorHolder() {
    if (sd_) LocalFree(sd_);
  }
  SecurityDescriptorHolder(const SecurityDescriptorHolder &) = delete;
  SecurityDescriptorHolder &operator=(const SecurityDescriptorHolder &) = delete;
  PSECURITY_DESCRIPTOR *out() { return &sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_;
};

// Where an allow entry's SID starts, by its layout; 0 when the type has no
// single trustee to look at (a compound entry) or the SID would not fit.
size_t allowed_sid_offset(const BYTE *ace, WORD size) {
  size_t at = 0;
  switch (ace[0]) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:  // application data follows the SID
      at = 8;
      break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      if (size < 12) return 0;
      DWORD flags;
      memcpy(&flags, ace + 8, sizeof(flags));
      at = 12 + ((flags & kObjectTypePresent) ? 16 : 0) + ((flags & kInheritedObjectTypePresent) ? 16 : 0);
      break;
    }
    default:
      return 0;
  }
  // Revision, sub-authority count, 6 bytes of authority, then the sub-authorities.
  if (at + 8 > size || at + 8 + 4 * size_t(ace[at + 1]) > size) return 0;
  return at;
}

bool grants_access(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
         type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
         type == ACCESS_ALLOWED_COMPOUND_ACE_TYPE;
}

}  // namespace

const ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | 0x40 /* FILE_DELETE_CHILD */ | DELETE |
                                    WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
const ACCESS_MASK kRepointingRights = 0x40 /* FILE_DELETE_CHILD */ | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
const ACCESS_MASK kFolderRights = kChangingRights | FILE_WRITE_ATTRIBUTES;

int IsOpenFileProtected(HANDLE h, ACCESS_MASK rights) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  PSID owner = NULL;
  PACL dacl = NULL;
  SecurityDescriptorHolder sd;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, NULL, &dacl,
                      NULL, sd.out()) != ERROR_SUCCESS)
    return 0;
  const bool power_users = power_users_trusted();
  if (!owner || !is_trusted_sid(owner, power_users)) return 0;
  // A NULL DACL grants everyone everything.
  if (!dacl) return 0;
  ACL_SIZE_INFORMATION size;
  if (!GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation)) return 0;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void *ace = NULL;
    if (!GetAce(dacl, i, &ace)) return 0;
    const ACE_HEADER *header = static_cast<const ACE_HEADER *>(ace);
    if (!grants_access(header->AceType) || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    // Every entry type keeps its mask right after the header.
    if (header->AceSize < sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) return 0;
    ACCESS_MASK mask;
    memcpy(&mask, static_cast<const BYTE *>(ace) + sizeof(ACE_HEADER), sizeof(mask));
    if (!(mask & rights)) continue;
    size_t sid = allowed_sid_offset(static_cast<const BYTE *>(ace), header->AceSize);
    if (!sid || !is_trusted_sid(reinterpret_cast<PSID>(static_cast<BYTE *>(ace) + sid), power_users)) return 0;
  }
  return 1;
}

int IsOpenFolderItself(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// HoldProtectedFolder, and HoldWayDownTo when `itself` is false: the folders
// from the volume root of `path` down to its parent, and `path` itself when
// `itself` is set.
int hold_way(const char *path, bool itself, HANDLE *handles, int room, int *held, char *failed) {
  *held = 0;
  failed[0] = '\0';
  size_t length = path ? strlen(path) : 0;
  // "X:\" and something below it.
  if (length < 4 || length >= MAX_PATH || path[1] != ':' || path[2] != '\\' || path[length - 1] == '\\') {
    if (path && length < MAX_PATH) memcpy(failed, path, length + 1);
    return 0;
  }
  size_t last = itself ? length : size_t(strrchr(path, '\\') - path);
  if (last < 3) last = 3;
  char way[MAX_PATH];
  size_t ends[MAX_PATH / 2];
  int count = 0;
  // From the volume root (which keeps its backslash: "C:" alone is the
  // current folder there) down; each folder is opened as itself, so that a
  // junction is seen rather than followed.
  for (size_t end = 3; end <= last; ++end) {
    if (end != 3 && end != last && path[end] != '\\') continue;
    memcpy(way, path, end);
    way[end] = '\0';
    // The read right makes the share mode count: an open that asks for none
    // of reading, writing or deleting leaves later opens unchecked.
    HANDLE h = count < room ? CreateFileA(way, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL)
                            : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
      while (count > 0) CloseHandle(handles[--count]);
      memcpy(failed, way, end + 1);
      return 0;
    }
    ends[count] = end;
    handles[count++] = h;
  }
  // The folder itself first, then the way down to it from the root.
  const int above = itself ? count - 1 : count;
  int bad = -1;
  if (itself && (!IsOpenFolderItself(handles[count - 1]) || !IsOpenFileProtected(handles[count - 1], kFolderRights)))
    bad = count - 1;
  for (int i = 0; bad < 0 && i < above; ++i)
    if (!IsOpenFolderItself(handles[i]) || !IsOpenFileProtected(handles[i], kRepointingRights)) bad = i;
  if (bad < 0) {
    *held = count;
    return 1;
  }
  memcpy(failed, path, ends[bad]);
  failed[ends[bad]] = '\0';
  while (count > 0) CloseHandle(handles[--count]);
  return 0;
}

}  // namespace

int HoldProtectedFolder(const char *folder, HANDLE *handles, int room, int *held, char *failed) {
  return hold_way(folder, true, handles, room, held, failed);
}

int HoldWayDownTo(const char *path, HANDLE *handles, int room, int *held, char *failed) {
  return hold_way(path, false, handles, room, held, failed);
}
