#include <windows.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "common/protected_path/protected_path.h"
#include "common/protected_path/staging_root.h"
#include "common/system_library.h"
#include "common/win_holders.h"
#include "setup/paths.h"
#include "setup/setup_log.h"
#include "setup/shutdown_script.h"
#include "setup/upgrade_staging.h"

const char kStagingFolder[] = "C:\\zyrtools_temp\\pvdriver";

namespace {

const WCHAR kRootW[] = L"C:\\zyrtools_temp";
const WCHAR kFolderW[] = L"C:\\zyrtools_temp\\pvdriver";

// How many entries at the root's name Setup moves aside before it gives up:
// a user may make the folder again at once.
const int kRootAttempts = 3;

// Sharing that keeps an open entry in its place: while a handle that shares
// no deletes is open, nobody renames, replaces or deletes the entry.
const DWORD kHoldInPlace = FILE_SHARE_READ | FILE_SHARE_WRITE;
const DWORD kHoldAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;

// The entry at `path` itself, never what a link there leads to.
HANDLE open_itself(const WCHAR *path, DWORD access, DWORD share) {
  return CreateFileW(path, access, share, NULL, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

// A root that cannot be recorded is only moved aside by the next Setup.
void record_identity(const StagingRootIdentity &id) {
  LONG st = RecordStagingRoot(id);
  if (st != ERROR_SUCCESS) WriteSetupLog("[upgrade] Record %s failed, ErrorCode %ld", kStagingRoot, static_cast<long>(st));
}

// Whoever may rename or replace what a folder above the root holds could,
// once Setup has ended, move the root aside with the registered script in it
// and put a folder of their own at its name, whose script Windows runs as
// SYSTEM. Nothing is staged there.
bool way_down_protected() {
  HANDLE way[4];
  int held = 0;
  char failed[MAX_PATH];
  if (!HoldWayDownTo(kStagingRoot, way, 4, &held, failed)) {
    WriteSetupLog("[upgrade] Others may rename or replace what %s holds, nothing is staged in %s", failed,
                  kStagingRoot);
    return false;
  }
  while (held > 0) CloseHandle(way[--held]);
  return true;
}

typedef LONG(WINAPI *SetInformationFile_fn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
typedef ULONG(WINAPI *StatusToError_fn)(LONG);

// Renames the entry of `h` (opened with DELETE) to `name` in its own folder.
DWORD rename_entry(HANDLE h, const WCHAR *name) {
  SetInformationFile_fn set_information = NtdllFunction<SetInformationFile_fn>("NtSetInformationFile");
  StatusToError_fn to_error = NtdllFunction<StatusToError_fn>("RtlNtStatusToDosError");
  if (!set_information || !to_error) return ERROR_PROC_NOT_FOUND;
  union {
    FILE_RENAME_INFORMATION info;
    BYTE bytes[sizeof(FILE_RENAME_INFORMATION) + MAX_PATH * sizeof(WCHAR)];
  } request;
  size_t length = wcslen(name);
  if (length >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  memset(&request, 0, sizeof(request));
  request.info.ReplaceIfExists = FALSE;
  request.info.RootDirectory = NULL;
  request.info.FileNameLength = ULONG(length * sizeof(WCHAR));
  memcpy(request.info.FileName, name, length * sizeof(WCHAR));
  IO_STATUS_BLOCK io;
  memset(&io, 0, sizeof(io));
  LONG status = set_information(h, &io, &request.info, sizeof(request), FileRenameInformation);
  return status == 0 ? DWORD(ERROR_SUCCESS) : to_error(status);
}

// Moves whatever stands at the root's name aside as it is, by one rename of
// the entry itself to a name of its own beside it, and leaves it there. True
// when it was moved or is gone.
bool move_aside() {
  HandleHolder entry(open_itself(kRootW, DELETE | SYNCHRONIZE, kHoldInPlace));
  DWORD error = entry.valid() ? DWORD(ERROR_SUCCESS) : GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return true;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char aside[MAX_PATH];
  for (int n = 0; error == ERROR_SUCCESS; ++n) {
    int len = snprintf(aside, sizeof(aside), "zyrtools_temp.%04u%02u%02u-%02u%02u%02u", unsigned(now.wYear),
                       unsigned(now.wMonth), unsigned(now.wDay), unsigned(now.wHour), unsigned(now.wMinute),
                       unsigned(now.wSecond));
    if (n > 0) snprintf(aside + len, sizeof(aside) - size_t(len), "-%d", n);
    WCHAR wide[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, aside, -1, wide, MAX_PATH)) return false;
    error = rename_entry(entry.get(), wide);
    if (error == ERROR_SUCCESS) {
      WriteSetupLog("[upgrade] %s was not made by Setup, moved aside to C:\\%s", kStagingRoot, aside);
      return true;
    }
    if (error == ERROR_ALREADY_EXISTS && n < 9) error = ERROR_SUCCESS;
  }
  WriteSetupLog(
      "[upgrade] %s was not made by Setup and cannot be moved aside, ErrorCode %lu; close what holds it or a file in it "
      "open and run Setup again",
      kStagingRoot, static_cast<unsigned long>(error));
  return false;
}

// Holds the root to stage in, without delete sharing: the root Setup made,
// or, once whatever else stood at its name is moved aside, one it makes now
// with its protected security; only where the way down to it is protected.
// Since a registration from before names a script in such an entry, it is
// taken out before the entry moves. False (logged) when there is no such
// root.
bool take_root(StagingRootSecurity &security, HandleHolder *root) {
  if (!way_down_protected()) return false;
  bool registration_out = false;
  for (int attempt = 0; attempt < kRootAttempts; ++attempt) {
    if (CreateDirectoryW(kRootW, security.attributes())) {
      StagingRootIdentity made;
      root->reset(open_itself(kRootW, kHoldAccess, kHoldInPlace));
      if (root->valid() && security.made_so(root->get(), &made)) {
        record_identity(made);
        return true;
      }
      WriteSetupLog("[upgrade] %s is not the protected folder Setup made, refused", kStagingRoot);
      return false;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      WriteSetupLog("[upgrade] Create %s failed, ErrorCode %lu", kStagingRoot, static_cast<unsigned long>(error));
      return false;
    }
    root->reset(HoldSetupsStagingRoot());
    if (root->valid()) return true;
    if (!registration_out && !RemoveGpoScript()) return false;
    registration_out = true;
    if (!move_aside()) return false;
  }
  WriteSetupLog("[upgrade] %s was made again each time it was moved aside", kStagingRoot);
  return false;
}

bool dot_entry(const WCHAR *name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// A listed name is one entry of its folder. The wide functions list names as
// they are; only an ANSI name converted with best fit could hold a '\'.
bool single_name(const WCHAR *name) {
  return name[0] && !dot_entry(name) && !wcschr(name, L'\\') && !wcschr(name, L'/');
}

// For the log, which is ANSI text.
void narrow(const WCHAR *wide, char (&out)[MAX_PATH]) {
  if (!WideCharToMultiByte(CP_ACP, 0, wide, -1, out, MAX_PATH, NULL, NULL)) out[0] = 0;
  out[MAX_PATH - 1] = 0;
}

bool widen(const char *ansi, WCHAR (&out)[MAX_PATH]) {
  return MultiByteToWideChar(CP_ACP, 0, ansi, -1, out, MAX_PATH) != 0;
}

// Removes the entry at `path`, and everything in it for a folder: a link goes
// as the link, its target stays. Only for what lies in the root Setup made,
// where no one but administrators writes, so that what is listed is what is
// removed. True when the name is gone.
bool remove_tree(const WCHAR *path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
    WCHAR pattern[MAX_PATH];
    WIN32_FIND_DATAW entry;
    FindHolder find(join_wide_path(pattern, path, L"*") ? FindFirstFileW(pattern, &entry) : INVALID_HANDLE_VALUE);
    if (!find.valid()) return false;
    do {
      if (dot_entry(entry.cFileName)) continue;
      WCHAR child[MAX_PATH];
      if (!single_name(entry.cFileName) || !join_wide_path(child, path, entry.cFileName) || !remove_tree(child))
        return false;
    } while (FindNextFileW(find.get(), &entry));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path) != 0;
  if ((attributes & FILE_ATTRIBUTE_READONLY) && !link &&
      !SetFileAttributesW(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)))
    return false;
  return DeleteFileW(path) != 0;
}

bool copy_tree(const WCHAR *source_in, const WCHAR *target_in) {
  char logged[MAX_PATH];
  if (GetFileAttributesW(source_in) == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    narrow(source_in, logged);
    WriteSetupLog("[upgrade] Copy_Directory FindFirstFile (%s) failed, ErrorCode %lu !", logged,
                  static_cast<unsigned long>(error));
    return false;
  }
  WCHAR source[MAX_PATH], target[MAX_PATH];
  wcsncpy(source, source_in, MAX_PATH - 1);
  wcsncpy(target, target_in, MAX_PATH - 1);
  source[MAX_PATH - 1] = target[MAX_PATH - 1] = 0;
  strip_wide_backslash(source);
  strip_wide_backslash(target);
  if (GetFileAttributesW(target) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(target, NULL)) {
    DWORD error = GetLastError();
    narrow(target, logged);
    WriteSetupLog("[upgrade] Copy_Directory CreateDirectory (%s) failed, ErrorCode %lu!", logged,
                  static_cast<unsigned long>(error));
  }
  WCHAR pattern[MAX_PATH];
  WIN32_FIND_DATAW entry;
  FindHolder find(join_wide_path(pattern, source, L"*") ? FindFirstFileW(pattern, &entry) : INVALID_HANDLE_VALUE);
  if (!find.valid()) {
    WriteSetupLog("[upgrade] Copy_Directory FindFirstFile strSrcFileName fail!");
    return false;
  }
  bool first = true;
  do {
    bool was_first = first;
    first = false;
    if (dot_entry(entry.cFileName)) continue;
    WCHAR from[MAX_PATH], to[MAX_PATH];
    bool joined = join_wide_path(from, source, entry.cFileName) && join_wide_path(to, target, entry.cFileName);
    DWORD refused = !single_name(entry.cFileName) ? DWORD(ERROR_INVALID_NAME)
                    : !joined                     ? DWORD(ERROR_FILENAME_EXCED_RANGE)
                                                  : DWORD(ERROR_SUCCESS);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!refused && copy_tree(from, to)) continue;
      DWORD error = refused ? refused : GetLastError();
      narrow(from, logged);
      if (was_first)
        WriteSetupLog("[upgrade] Copy_Directory (%s) failed, ErrorCode %lu!", logged, static_cast<unsigned long>(error));
      else
        WriteSetupLog("[upgrade] Copy_Directory in while (%s) fail", logged);
      return false;
    }
    if (!refused && CopyFileW(from, to, FALSE)) continue;
    DWORD error = refused ? refused : GetLastError();
    narrow(from, logged);
    if (was_first)
      WriteSetupLog("[upgrade] Copy_Directory CopyFile (%s) fail, ErrorCode %lu!", logged,
                    static_cast<unsigned long>(error));
    else
      WriteSetupLog("[upgrade] Copy_Directory CopyFile in while (%s) fail, ErrorCode %lu!", logged,
                    static_cast<unsigned long>(error));
    return false;
  } while (FindNextFileW(find.get(), &entry));
  return true;
}

}  // namespace

bool DeleteUpgradeTempFolder() {
  DWORD attributes = GetFileAttributesW(kFolderW);
  if (attributes == INVALID_FILE_ATTRIBUTES &&
      (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
    return true;
  HandleHolder root(HoldSetupsStagingRoot());
  if (!root.valid()) {
    WriteSetupLog("[upgrade] %s was not made by Setup, nothing in it is removed", kStagingRoot);
    return false;
  }
  return remove_tree(kFolderW);
}

bool HoldStagingRoot(HandleHolder *root) {
  root->reset(HoldSetupsStagingRoot());
  HandleHolder folder(open_itself(kFolderW, FILE_READ_ATTRIBUTES, kHoldInPlace | FILE_SHARE_DELETE));
  if (root->valid() && folder.valid() && IsOpenFolderItself(folder.get())) return true;
  WriteSetupLog("[upgrade] %s is not the folder Setup made, refused", kStagingFolder);
  root->reset();
  return false;
}

bool Copy_Directory(const char *source, const char *target) {
  WCHAR wide_source[MAX_PATH], wide_target[MAX_PATH];
  if (!widen(source, wide_source) || !widen(target, wide_target)) {
    WriteSetupLog("[upgrade] Copy_Directory FindFirstFile (%s) failed, ErrorCode %lu !", source,
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return copy_tree(wide_source, wide_target);
}

bool CopyUpgradeFiles(const char *osDir) {
  char own[MAX_PATH];
  if (!own_folder(own)) {
    WriteSetupLog("[upgrade] GetModuleFileName failed with %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  StagingRootSecurity security;
  if (!security.valid()) {
    WriteSetupLog("[upgrade] Build the security descriptor failed, ErrorCode %lu",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  HandleHolder root;
  if (!take_root(security, &root)) return false;
  if (!DeleteUpgradeTempFolder() && !DeleteUpgradeTempFolder()) WriteSetupLog("Delete Upgrade Temp Folder failed.");
  char chFromPath[MAX_PATH];
  int len = snprintf(chFromPath, sizeof(chFromPath), "%s\\UpgradeDir\\%s", own, osDir);
  if (len < 0 || len >= MAX_PATH) chFromPath[0] = 0;
  WriteSetupLog("[upgrade] chFromPath = %s", chFromPath);
  WriteSetupLog("[upgrade] chToPath = %s", kStagingFolder);
  // Made here, never taken over: a folder that is still there after the
  // deletes is not one this staging made.
  if (!CreateDirectoryW(kFolderW, NULL)) {
    WriteSetupLog("[upgrade] Create %s failed, ErrorCode %lu", kStagingFolder,
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  if (!HoldStagingRoot(&root)) return false;
  if (!Copy_Directory(chFromPath, kStagingFolder)) {
    WriteSetupLog("[upgrade] Copy_Directory failed!");
    DeleteUpgradeTempFolder();
    return false;
  }
  WriteSetupLog("[upgrade] Copy Upgrade Files Succeed!");
  return true;
}
