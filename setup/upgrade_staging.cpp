#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "setup/paths.h"
#include "setup/setup_log.h"
#include "setup/upgrade_staging.h"

const char kStagingRoot[] = "C:\\zyrtools_temp";
const char kStagingFolder[] = "C:\\zyrtools_temp\\pvdriver";

namespace {

// Owned by Administrators, full control for SYSTEM and Administrators,
// inherited by everything below, nothing inherited from C:\, where every user
// may create folders. The owner is named: on Windows XP a new object belongs to
// the administrator's own account, which the next staging would refuse.
const char kStagingSecurity[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Removes `path` and its contents without following links: a junction or
// symbolic link is removed itself, and read-only files lose the attribute
// first. False at the first entry that cannot be removed.
bool delete_tree(const char *path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path) != 0 : DeleteFileA(path) != 0;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return DeleteFileA(path) != 0;
  }
  char pattern[MAX_PATH];
  if (!join_path(pattern, path, "*")) return false;
  WIN32_FIND_DATAA entry;
  FindHolder find(FindFirstFileA(pattern, &entry));
  if (find.valid()) {
    do {
      if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
      char child[MAX_PATH];
      if (!join_path(child, path, entry.cFileName) || !delete_tree(child)) return false;
    } while (FindNextFileA(find.get(), &entry));
  }
  find.close();
  return RemoveDirectoryA(path) != 0;
}

// True when the owner is SYSTEM or Administrators.
bool system_or_administrators(PSID owner) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = NULL, administrators = NULL;
  bool owned = false;
  if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    owned = EqualSid(owner, system) != 0;
    FreeSid(system);
  }
  if (!owned && AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &administrators)) {
    owned = EqualSid(owner, administrators) != 0;
    FreeSid(administrators);
  }
  return owned;
}

// The root itself, never what a link there leads to. Listing access with
// deletes not shared keeps anyone from renaming or deleting it while the
// handle is open.
HANDLE open_root() {
  return CreateFileA(kStagingRoot, FILE_LIST_DIRECTORY | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Checks and protects an existing root through one handle, so that what is
// checked is what is changed: a folder of its own (no link) owned by SYSTEM
// or Administrators, which gets `dacl`. The path must then still name that
// folder, which users can no longer rename.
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
  PSID owner = NULL;
  LocalHolder current;
  if (GetSecurityInfo(root.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                      current.out()) != ERROR_SUCCESS ||
      !owner || !system_or_administrators(owner)) {
    WriteSetupLog("[upgrade] %s is not owned by SYSTEM or Administrators, refused", kStagingRoot);
    return false;
  }
  DWORD st = SetSecurityInfo(root.get(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, NULL, NULL, dacl, NULL);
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
  return delete_tree(kStagingFolder);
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
