#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "setup/paths.h"
#include "setup/setup_log.h"
#include "setup/system_dlls.h"
#include "setup/upgrade_staging.h"

const char kStagingRoot[] = "C:\\zyrtools_temp";
const char kStagingFolder[] = "C:\\zyrtools_temp\\pvdriver";

namespace {

// Owned by Administrators, full control for SYSTEM and Administrators,
// inherited by everything below, nothing inherited from C:\, where every user
// may create folders. The owner is named: on Windows XP a new object belongs to
// the administrator's own account, which the next staging would refuse.
const char kStagingSecurity[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Sharing that keeps an open entry in its place: nobody renames, replaces or
// deletes a file or folder while a handle that does not share deletes is open.
const DWORD kHoldInPlace = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool remove_entry(const char *path);

// Removes the entries of the folder at `path`. The caller holds the folder
// and every folder above it open, so the path names the folder that was
// checked, not one that a user swapped in.
bool remove_entries(const char *path) {
  char pattern[MAX_PATH];
  if (!join_path(pattern, path, "*")) return false;
  WIN32_FIND_DATAA entry;
  FindHolder find(FindFirstFileA(pattern, &entry));
  if (!find.valid()) return false;
  do {
    if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
    char child[MAX_PATH];
    if (!join_path(child, path, entry.cFileName) || !remove_entry(child)) return false;
  } while (FindNextFileA(find.get(), &entry));
  return true;
}

// Removes the entry at `path`, in a folder the caller holds open, without
// following links: a junction or symbolic link goes itself, its target stays.
// The entry is opened itself and told apart by its handle; a folder is held
// while its own entries go. The delete acts on whatever entry then has the
// name, opened itself again, so a link swapped in meanwhile goes as a link and
// a folder that is not empty stays. True when the name is gone.
bool remove_entry(const char *path) {
  HandleHolder held(CreateFileA(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kHoldInPlace, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL));
  if (!held.valid()) return GetLastError() == ERROR_FILE_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(held.get(), &info)) return false;
  DWORD kind = info.dwFileAttributes;
  if ((kind & FILE_ATTRIBUTE_DIRECTORY) && !(kind & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (!remove_entries(path)) return false;
  } else if (kind & FILE_ATTRIBUTE_READONLY) {
    // Held open, the path still names this file. A read-only file is not deleted.
    if (!SetFileAttributesA(path, kind & ~DWORD(FILE_ATTRIBUTE_READONLY))) return false;
  }
  held.close();
  HandleHolder gone(CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES, kHoldInPlace, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                                NULL));
  if (!gone.valid()) return GetLastError() == ERROR_FILE_NOT_FOUND;
  gone.close();
  return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES;
}

// The account this process runs as is `owner`.
bool own_account(PSID owner) {
  HANDLE opened = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return false;
  HandleHolder token(opened);
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } info;
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenUser, &info, sizeof(info), &size) && EqualSid(owner, info.user.User.Sid);
}

// A SID from AllocateAndInitializeSid, freed on every path.
class AllocatedSid {
 public:
  AllocatedSid(BYTE count, DWORD s0, DWORD s1) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, count, s0, s1, 0, 0, 0, 0, 0, 0, &sid_)) sid_ = NULL;
  }
  ~AllocatedSid() {
    if (sid_) FreeSid(sid_);
  }
  AllocatedSid(const AllocatedSid &) = delete;
  AllocatedSid &operator=(const AllocatedSid &) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = NULL;
};

// `owner` is a member of the local Administrators group, which is found by its
// SID: its name depends on the language of Windows.
bool administrators_member(PSID owner, PSID administrators) {
  WCHAR name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(NULL, administrators, name, &name_size, domain, &domain_size, &use)) return false;
  LPBYTE buffer = NULL;
  DWORD read = 0, total = 0;
  NET_API_STATUS st = SysNetLocalGroupGetMembers(NULL, name, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, NULL);
  bool member = false;
  if (st == NERR_Success && buffer) {
    const LOCALGROUP_MEMBERS_INFO_0 *members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_0 *>(buffer);
    for (DWORD i = 0; i < read && !member; ++i) member = EqualSid(owner, members[i].lgrmi0_sid) != 0;
  }
  if (buffer) SysNetApiBufferFree(buffer);
  return member;
}

// Who may own the staging root: SYSTEM or Administrators, or an
// administrator's own account, which Windows XP makes the owner of what an
// administrator creates: the account Setup runs as, or any member of the
// local Administrators group. `administrators` is that group's SID.
bool administrator_owned(PSID owner, PSID administrators) {
  AllocatedSid system(1, SECURITY_LOCAL_SYSTEM_RID, 0);
  return EqualSid(owner, administrators) || (system.get() && EqualSid(owner, system.get())) || own_account(owner) ||
         administrators_member(owner, administrators);
}

// The root itself, never what a link there leads to. Listing access with
// deletes not shared keeps anyone from renaming or deleting it while the
// handle is open.
HANDLE open_root() {
  return CreateFileA(kStagingRoot, FILE_LIST_DIRECTORY | READ_CONTROL | WRITE_DAC | WRITE_OWNER, kHoldInPlace, NULL,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Checks and protects an existing root through one handle, so that what is
// checked is what is changed: a folder of its own (no link) owned by an
// administrator, which gets Administrators as its owner and `dacl`. The path
// must then still name that folder, which users can no longer rename.
bool protect_existing_root(PACL dacl) {
  HandleHolder root(open_root());
  if (!root.valid()) {
    WriteSetupLog("[upgrade] Open %s failed, ErrorCode %lu", kStagingRoot, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION checked;
  if (!GetFileInformationByHandle(root.get(), &checked) || !(checked.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (checked.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WriteSetupLog("[upgrade] %s is not a folder of its own, refused", kStagingRoot);
    return false;
  }
  AllocatedSid administrators(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  if (!administrators.get()) {
    WriteSetupLog("[upgrade] Protect %s failed, ErrorCode %lu", kStagingRoot,
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  PSID owner = NULL;
  LocalHolder current;
  if (GetSecurityInfo(root.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                      current.out()) != ERROR_SUCCESS ||
      !owner || !administrator_owned(owner, administrators.get())) {
    WriteSetupLog("[upgrade] %s is not owned by an administrator, refused", kStagingRoot);
    return false;
  }
  DWORD st =
      SetSecurityInfo(root.get(), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      administrators.get(), NULL, dacl, NULL);
  if (st != ERROR_SUCCESS) {
    WriteSetupLog("[upgrade] Protect %s failed, ErrorCode %lu", kStagingRoot, static_cast<unsigned long>(st));
    return false;
  }
  HandleHolder named(open_root());
  BY_HANDLE_FILE_INFORMATION now;
  if (!named.valid() || !GetFileInformationByHandle(named.get(), &now) || !same_file(checked, now)) {
    WriteSetupLog("[upgrade] %s changed while it was checked, refused", kStagingRoot);
    return false;
  }
  return true;
}

}  // namespace

bool SecureStagingRoot() {
  LocalHolder descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kStagingSecurity, SDDL_REVISION_1, descriptor.out(),
                                                            NULL)) {
    WriteSetupLog("[upgrade] Build the security descriptor failed, ErrorCode %lu",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  SECURITY_ATTRIBUTES sa;
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = descriptor.get();
  sa.bInheritHandle = FALSE;
  if (CreateDirectoryA(kStagingRoot, &sa)) return true;
  DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) {
    WriteSetupLog("[upgrade] Create %s failed, ErrorCode %lu", kStagingRoot, static_cast<unsigned long>(error));
    return false;
  }
  // An earlier staging's root, or one that someone else made first.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = NULL;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
    WriteSetupLog("[upgrade] Protect %s failed, ErrorCode %lu", kStagingRoot,
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return protect_existing_root(dacl);
}

bool DeleteUpgradeTempFolder() {
  if (GetFileAttributesA(kStagingFolder) == INVALID_FILE_ATTRIBUTES) return true;
  return remove_entry(kStagingFolder);
}

bool Copy_Directory(const char *source_in, const char *target_in) {
  if (GetFileAttributesA(source_in) == INVALID_FILE_ATTRIBUTES) {
    WriteSetupLog("[upgrade] Copy_Directory FindFirstFile (%s) failed, ErrorCode %lu !", source_in,
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  char source[MAX_PATH], target[MAX_PATH];
  snprintf(source, sizeof(source), "%s", source_in);
  snprintf(target, sizeof(target), "%s", target_in);
  strip_backslash(source);
  strip_backslash(target);
  if (GetFileAttributesA(target) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryA(target, NULL))
    WriteSetupLog("[upgrade] Copy_Directory CreateDirectory (%s) failed, ErrorCode %lu!", target,
                  static_cast<unsigned long>(GetLastError()));
  char pattern[MAX_PATH];
  WIN32_FIND_DATAA entry;
  FindHolder find(join_path(pattern, source, "*") ? FindFirstFileA(pattern, &entry) : INVALID_HANDLE_VALUE);
  if (!find.valid()) {
    WriteSetupLog("[upgrade] Copy_Directory FindFirstFile strSrcFileName fail!");
    return false;
  }
  bool first = true;
  do {
    bool was_first = first;
    first = false;
    if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
    char from[MAX_PATH], to[MAX_PATH];
    bool fits = join_path(from, source, entry.cFileName) && join_path(to, target, entry.cFileName);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (fits && Copy_Directory(from, to)) continue;
      if (was_first)
        WriteSetupLog("[upgrade] Copy_Directory (%s) failed, ErrorCode %lu!", from,
                      static_cast<unsigned long>(GetLastError()));
      else
        WriteSetupLog("[upgrade] Copy_Directory in while (%s) fail", from);
      return false;
    }
    if (fits && CopyFileA(from, to, FALSE)) continue;
    DWORD error = fits ? GetLastError() : DWORD(ERROR_FILENAME_EXCED_RANGE);
    if (was_first)
      WriteSetupLog("[upgrade] Copy_Directory CopyFile (%s) fail, ErrorCode %lu!", from,
                    static_cast<unsigned long>(error));
    else
      WriteSetupLog("[upgrade] Copy_Directory CopyFile in while (%s) fail, ErrorCode %lu!", from,
                    static_cast<unsigned long>(error));
    return false;
  } while (FindNextFileA(find.get(), &entry));
  return true;
}

bool CopyUpgradeFiles(const char *osDir) {
  char own[MAX_PATH];
  if (!own_folder(own)) {
    WriteSetupLog("[upgrade] GetModuleFileName failed with %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  if (!SecureStagingRoot()) return false;
  if (!DeleteUpgradeTempFolder() && !DeleteUpgradeTempFolder()) WriteSetupLog("Delete Upgrade Temp Folder failed.");
  char chFromPath[MAX_PATH];
  int len = snprintf(chFromPath, sizeof(chFromPath), "%s\\UpgradeDir\\%s", own, osDir);
  if (len < 0 || len >= MAX_PATH) chFromPath[0] = 0;
  WriteSetupLog("[upgrade] chFromPath = %s", chFromPath);
  WriteSetupLog("[upgrade] chToPath = %s", kStagingFolder);
  // Created here, never taken over: a folder that is still there after the
  // deletes may be someone else's, who could rewrite the script in it.
  if (!CreateDirectoryA(kStagingFolder, NULL)) {
    WriteSetupLog("[upgrade] Create %s failed, ErrorCode %lu", kStagingFolder,
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  if (!Copy_Directory(chFromPath, kStagingFolder)) {
    WriteSetupLog("[upgrade] Copy_Directory failed!");
    DeleteUpgradeTempFolder();
    return false;
  }
  WriteSetupLog("[upgrade] Copy Upgrade Files Succeed!");
  return true;
}
