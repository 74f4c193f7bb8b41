/*
 * Opens and deletes files by one name inside a folder already held open, through ntdll functions
 * looked up by name. OpenInHeldFolder opens relative to the folder's handle without following
 * reparse points, and OpenOwnFileInHeldFolder accepts only a plain file with one name, giving a
 * name shared with other links one chance to be removed and reopened.
 */
#include <windows.h>
#include <winternl.h>

#include <string.h>

#include "common/protected_path/protected_path.h"
#include "common/system_library.h"

namespace {

typedef LONG(WINAPI *CreateFile_fn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
typedef LONG(WINAPI *SetInformationFile_fn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
typedef ULONG(WINAPI *StatusToError_fn)(LONG);

// The name as Windows parses it: one entry of the folder.
bool single_name(const WCHAR *name) {
  // Empty, "." and ".." name the folder itself or its parent.
  if (!name[0] || (name[0] == L'.' && (!name[1] || (name[1] == L'.' && !name[2])))) return false;
  // A separator would reach another folder, a colon a stream.
  for (const WCHAR *p = name; *p; ++p)
    if (*p == L'\\' || *p == L'/' || *p == L':') return false;
  return true;
}

void set_error_of_status(LONG status) {
  StatusToError_fn to_error = NtdllFunction<StatusToError_fn>("RtlNtStatusToDosError");
  // The NTSTATUS becomes a Win32 error, or ERROR_GEN_FAILURE without the converter.
  SetLastError(to_error ? to_error(status) : DWORD(ERROR_GEN_FAILURE));
}

}  // namespace

HANDLE OpenInHeldFolder(HANDLE folder, const char *name, DWORD access, DWORD share, DWORD disposition) {
  WCHAR wide[MAX_PATH];
  // The count includes the terminating NUL.
  int n = name ? MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH) : 0;
  // Other dispositions, such as CREATE_ALWAYS, become ~0u and are refused.
  ULONG create = disposition == OPEN_EXISTING ? FILE_OPEN : disposition == OPEN_ALWAYS ? FILE_OPEN_IF : ~0u;
  // n is 0 for a failed or too-long conversion and 1 for an empty name.
  if (n < 2 || create == ~0u || !single_name(wide)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  CreateFile_fn create_file = NtdllFunction<CreateFile_fn>("NtCreateFile");
  if (!create_file) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING object;
  // Byte lengths, Length without the NUL: "a.log" gives n 6, Length 10, MaximumLength 12.
  object.Length = USHORT((n - 1) * sizeof(WCHAR));
  object.MaximumLength = USHORT(n * sizeof(WCHAR));
  object.Buffer = wide;
  OBJECT_ATTRIBUTES attributes;
  memset(&attributes, 0, sizeof(attributes));
  attributes.Length = sizeof(attributes);
  // Resolved from the held handle, so no path above the folder is parsed again.
  attributes.RootDirectory = folder;
  attributes.ObjectName = &object;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io;
  memset(&io, 0, sizeof(io));
  // The flags below open a reparse point itself, not its target, and refuse a folder.
  HANDLE h = NULL;
  // Synchronous, as CreateFile opens: ReadFile and WriteFile need no OVERLAPPED.
  LONG status = create_file(&h, access | SYNCHRONIZE, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL, share, create,
                            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, NULL, 0);
  if (status < 0) {
    set_error_of_status(status);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

// Deletion happens when the last handle closes; the handle needs DELETE access.
int DeleteWhenClosed(HANDLE h) {
  SetInformationFile_fn set_information = NtdllFunction<SetInformationFile_fn>("NtSetInformationFile");
  if (!set_information) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  FILE_DISPOSITION_INFORMATION disposition;
  disposition.DoDeleteFile = TRUE;
  IO_STATUS_BLOCK io;
  memset(&io, 0, sizeof(io));
  LONG status = set_information(h, &io, &disposition, sizeof(disposition), FileDispositionInformation);
  if (status < 0) {
    set_error_of_status(status);
    return 0;
  }
  return 1;
}

// With only_name set, exactly one link is also required; size is written only on success.
int IsOpenFileItself(HANDLE h, int only_name, ULONGLONG *size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      (only_name && info.nNumberOfLinks != 1))
    return 0;
  if (size) *size = (ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return 1;
}

// Only a reparse point or one name of a multi-link file passes, so the file lives on under its
// other names.
int RemoveSharedName(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return 0;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks == 1)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return DeleteWhenClosed(h);
}

// Opens the name itself, folder or reparse point included, sharing read, write and delete with
// other handles.
int RemoveSharedNameAt(const char *path) {
  HANDLE h = CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int gone = RemoveSharedName(h);
  DWORD error = GetLastError();
  CloseHandle(h);
  SetLastError(error);
  return gone;
}

HANDLE OpenOwnFileInHeldFolder(HANDLE folder, const char *name, DWORD access, DWORD share, DWORD disposition,
                               ULONGLONG *size) {
  HANDLE h = OpenInHeldFolder(folder, name, access, share, disposition);
  if (h == INVALID_HANDLE_VALUE || IsOpenFileItself(h, 1, size)) return h;
  // A file with other names gets a retry; a folder or reparse point is refused outright.
  bool shared = IsOpenFileItself(h, 0, NULL) != 0;
  CloseHandle(h);
  if (shared) {
    // No one else may make a name here, so the other name lies elsewhere and
    // gives its maker nothing; still no line goes through a name shared with
    // a file that may not be ours. This name goes, the shared file stays as
    // it is through its other names, and a file of its own takes the name.
    HANDLE entry = OpenInHeldFolder(folder, name, DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    // Checked again, since the name may have changed after the first handle closed.
    bool gone = entry != INVALID_HANDLE_VALUE && IsOpenFileItself(entry, 0, NULL) && RemoveSharedName(entry);
    if (entry != INVALID_HANDLE_VALUE) CloseHandle(entry);
    if (gone) {
      // One retry only: a reopened name that is still not a single-link file fails with access
      // denied.
      h = OpenInHeldFolder(folder, name, access, share, disposition);
      if (h == INVALID_HANDLE_VALUE || IsOpenFileItself(h, 1, size)) return h;
      CloseHandle(h);
    }
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}
