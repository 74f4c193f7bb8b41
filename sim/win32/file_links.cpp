// Links and names of the machine's files: junctions made where a folder
// stands (FSCTL_SET_REPARSE_POINT), hard links, renames through a handle
// (ntdll's NtSetInformationFile) and the names the ANSI functions report.
//
// A folder made a junction in place keeps its identity, as on Windows: the
// host has to replace the folder by a symbolic link, so reparse_points.json
// (under reparse_points.lock) maps the link's host identity to the folder's,
// with the link's host path:
//   {"<dev>:<ino of the link>": {"dev": 2049, "ino": 1234, "path": "/.../c/stage"}}
// The handles still open on the folder hold the removed host folder; they
// find it here, and show the junction as every handle does on Windows.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include "sim/win32/file_acl.h"
#include "sim/win32/sim_win32.h"

namespace sim {
namespace {

const NTSTATUS kInvalidHandle = NTSTATUS(0xC0000008);
const NTSTATUS kInvalidParameter = NTSTATUS(0xC000000D);
const NTSTATUS kAccessDenied = NTSTATUS(0xC0000022);
const NTSTATUS kNameNotFound = NTSTATUS(0xC0000034);
const NTSTATUS kNameCollision = NTSTATUS(0xC0000035);
const NTSTATUS kInvalidInfoClass = NTSTATUS(0xC0000003);
const NTSTATUS kCannotDelete = NTSTATUS(0xC0000121);
const DWORD kInvalidReparseData = 4392;  // ERROR_INVALID_REPARSE_DATA

std::string identity_key(uint64_t dev, uint64_t ino) { return std::to_string(dev) + ":" + std::to_string(ino); }

void keep_identity(const std::string &host, const struct stat &link, const struct stat &folder) {
  std::string dir = machine_dir();
  FileLock lock(dir + "/reparse_points.lock");
  json all = read_json(dir + "/reparse_points.json", json::object());
  all[identity_key(link.st_dev, link.st_ino)] = {
      {"dev", uint64_t(folder.st_dev)}, {"ino", uint64_t(folder.st_ino)}, {"path", host}};
  write_json(dir + "/reparse_points.json", all);
}

// The target of a mount point's reparse data: the substitute name, an NT
// path ("\??\C:\target"), after the tag, the data length, a reserved word and
// the four name offsets and lengths (bytes into the path buffer).
bool mount_point_target(const void *in, DWORD nin, std::string *target) {
  const size_t kHeader = 16;
  if (!in || nin < kHeader) return false;
  auto *b = static_cast<const uint8_t *>(in);
  DWORD tag;
  WORD offset, length;
  memcpy(&tag, b, 4);
  memcpy(&offset, b + 8, 2);
  memcpy(&length, b + 10, 2);
  if (tag != DWORD(IO_REPARSE_TAG_MOUNT_POINT) || offset % sizeof(WCHAR) || length % sizeof(WCHAR) ||
      kHeader + size_t(offset) + length > nin)
    return false;
  std::wstring name(length / sizeof(WCHAR), L'\0');
  memcpy(&name[0], b + kHeader + offset, length);
  const std::wstring prefix = L"\\??\\";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  *target = to_utf8(name.substr(prefix.size()));
  return true;
}

NTSTATUS rename_through(HANDLE h, const FILE_RENAME_INFORMATION *info, ULONG len) {
  OpenedFile f;
  if (!opened_file(h, &f)) return kInvalidHandle;
  if (!(f.access & (DELETE | GENERIC_ALL))) return kAccessDenied;
  if (len < offsetof(FILE_RENAME_INFORMATION, FileName) || info->RootDirectory ||
      info->FileNameLength % sizeof(WCHAR) || offsetof(FILE_RENAME_INFORMATION, FileName) + info->FileNameLength > len)
    return kInvalidParameter;
  std::string name = to_utf8(std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR)));
  // A name alone names an entry of the same folder.
  if (name.empty() || name.find_first_of("\\/") != std::string::npos || name == "." || name == "..")
    return kInvalidParameter;
  // The handle's file must still have the name it was opened by: the sim
  // cannot follow a file renamed by other means.
  struct stat opened {};
  struct stat now {};
  if (fstat(f.fd, &opened) != 0 || lstat(f.host.c_str(), &now) != 0 || opened.st_dev != now.st_dev ||
      opened.st_ino != now.st_ino)
    return kNameNotFound;
  std::string to_win = f.winpath.substr(0, f.winpath.rfind('\\')) + "\\" + name;
  std::string to_host = f.host.substr(0, f.host.rfind('/')) + "/" + name;
  struct stat there {};
  if (lstat(to_host.c_str(), &there) == 0) {
    if (!info->ReplaceIfExists) return kNameCollision;
    if (S_ISDIR(there.st_mode)) return kAccessDenied;
  }
  if (!movable(f.host)) return kAccessDenied;
  if (::rename(f.host.c_str(), to_host.c_str()) != 0) return kAccessDenied;
  move_file_security(f.winpath, to_win);
  file_renamed(h, to_win);
  return 0;
}

// The entry the handle was opened on goes when the handle closes, as with
// FILE_FLAG_DELETE_ON_CLOSE; a read-only file cannot be deleted. The handle
// needs DELETE.
NTSTATUS dispose_through(HANDLE h, const FILE_DISPOSITION_INFORMATION *info, ULONG len) {
  OpenedFile f;
  if (!opened_file(h, &f)) return kInvalidHandle;
  if (!(f.access & (DELETE | GENERIC_ALL))) return kAccessDenied;
  if (len < sizeof(FILE_DISPOSITION_INFORMATION)) return kInvalidParameter;
  struct stat st {};
  if (info->DoDeleteFile && !f.link && fstat(f.fd, &st) == 0 && !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR))
    return kCannotDelete;
  set_delete_on_close(h, info->DoDeleteFile != 0);
  return 0;
}

}  // namespace

BOOL set_mount_point(const OpenedFile &folder, const void *in, DWORD nin) {
  const DWORD kWriting = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
  if (!(folder.access & kWriting)) {
    set_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string target;
  if (!mount_point_target(in, nin, &target) || host_path(target).empty()) {
    set_error(kInvalidReparseData);
    return FALSE;
  }
  struct stat opened {};
  struct stat now {};
  if (fstat(folder.fd, &opened) != 0 || !S_ISDIR(opened.st_mode)) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lstat(folder.host.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Only an empty folder takes a mount point.
  if (rmdir(folder.host.c_str()) != 0) {
    set_error(errno == ENOTEMPTY || errno == EEXIST ? DWORD(ERROR_DIR_NOT_EMPTY) : DWORD(ERROR_ACCESS_DENIED));
    return FALSE;
  }
  struct stat link {};
  if (symlink(host_path(target).c_str(), folder.host.c_str()) != 0 || lstat(folder.host.c_str(), &link) != 0) {
    set_error(ERROR_GEN_FAILURE);
    return FALSE;
  }
  keep_identity(folder.host, link, opened);
  return TRUE;
}

void reported_identity(uint64_t *dev, uint64_t *ino) {
  std::string dir = machine_dir();
  FileLock lock(dir + "/reparse_points.lock");
  json all = read_json(dir + "/reparse_points.json", json::object());
  auto it = all.find(identity_key(*dev, *ino));
  if (it == all.end()) return;
  *dev = it->value("dev", *dev);
  *ino = it->value("ino", *ino);
}

bool made_junction_in_place(const struct stat &folder) {
  if (!S_ISDIR(folder.st_mode) || folder.st_nlink != 0) return false;
  std::string dir = machine_dir();
  FileLock lock(dir + "/reparse_points.lock");
  json all = read_json(dir + "/reparse_points.json", json::object());
  for (auto &kv : all.items()) {
    const json &v = kv.value();
    if (v.value("dev", uint64_t(0)) != uint64_t(folder.st_dev) ||
        v.value("ino", uint64_t(0)) != uint64_t(folder.st_ino))
      continue;
    // The link must still stand where the folder stood.
    struct stat link {};
    std::string path = v.value("path", std::string());
    if (!path.empty() && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        identity_key(link.st_dev, link.st_ino) == kv.key())
      return true;
  }
  return false;
}

// Best fit turns a character the code page lacks into a look-alike, '\'
// included: the fullwidth forms into their ASCII characters (U+FF3C into a
// backslash) on single-byte code pages, and the yen sign (U+00A5) on the
// Japanese (932) and the won sign (U+20A9) on the Korean (949) code page into
// the byte of the backslash. The description's "ansi_code_page" (1252 by
// default) decides. Latin-1 characters stay as they are (the sim's ANSI file
// names are UTF-8); others become '?'.
std::string ansi_file_name(const std::string &name) {
  int cp = description().value("ansi_code_page", 1252);
  bool double_byte = cp == 932 || cp == 936 || cp == 949 || cp == 950;
  std::string out;
  for (wchar_t c : from_utf8(name)) {
    uint32_t u = uint32_t(c);
    if ((cp == 932 && u == 0xA5) || (cp == 949 && u == 0x20A9)) out += '\\';
    else if (!double_byte && u >= 0xFF01 && u <= 0xFF5E) out += char(u - 0xFEE0);
    else if (u < 0x100) out += to_utf8(std::wstring(1, c));
    else out += '?';
  }
  return out;
}

bool movable(const std::string &host) {
  struct stat st {};
  if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && opens_below(host)) {
    set_error(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace sim

using namespace sim;

extern "C" {

// A hard link is another name of the same file: its attributes, read-only
// included, are the file's.
BOOL WINAPI CreateHardLinkA(LPCSTR name, LPCSTR existing, LPSECURITY_ATTRIBUTES) {
  std::string to = name ? host_path(name) : std::string(), from = existing ? host_path(existing) : std::string();
  struct stat st {};
  if (from.empty() || stat(from.c_str(), &st) != 0) {
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) {
    set_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (to.empty() || link(from.c_str(), to.c_str()) != 0) {
    set_error(errno == EEXIST ? DWORD(ERROR_ALREADY_EXISTS) : DWORD(ERROR_PATH_NOT_FOUND));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CreateHardLinkW(LPCWSTR name, LPCWSTR existing, LPSECURITY_ATTRIBUTES sa) {
  return CreateHardLinkA(name ? to_utf8(name).c_str() : nullptr, existing ? to_utf8(existing).c_str() : nullptr, sa);
}

// FileRenameInformation, with a name alone: the entry the handle was opened
// on is renamed in its folder, a junction opened as itself as a link; a
// folder with an open file below it stays. FileDispositionInformation: the
// entry goes when the handle closes. The handle needs DELETE for both.
NTSTATUS WINAPI NtSetInformationFile(HANDLE h, PIO_STATUS_BLOCK io, PVOID info, ULONG len, FILE_INFORMATION_CLASS cls) {
  if (!io || !info) return kInvalidParameter;
  NTSTATUS st = cls == FileRenameInformation
                    ? rename_through(h, static_cast<const FILE_RENAME_INFORMATION *>(info), len)
                : cls == FileDispositionInformation
                    ? dispose_through(h, static_cast<const FILE_DISPOSITION_INFORMATION *>(info), len)
                    : kInvalidInfoClass;
  io->Status = st;
  io->Information = 0;
  return st;
}

ULONG WINAPI RtlNtStatusToDosError(NTSTATUS status) {
  switch (uint32_t(status)) {
    case 0: return ERROR_SUCCESS;
    case 0xC0000002: return ERROR_INVALID_FUNCTION;
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000033: return ERROR_INVALID_NAME;
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;
    case 0xC0000035: return ERROR_ALREADY_EXISTS;
    case 0xC0000043: return ERROR_SHARING_VIOLATION;
    case 0xC0000056: return ERROR_ACCESS_DENIED;  // delete pending
    case 0xC00000BA: return ERROR_ACCESS_DENIED;  // a folder where a file was asked for
    case 0xC0000121: return ERROR_ACCESS_DENIED;
    case 0xC0000281: return ERROR_BAD_PATHNAME;  // the folder is a reparse point
    default: return win32_error_of_status(status);
  }
}

}  // extern "C"

SIM_EXPORT("ntdll.dll", NtSetInformationFile);
SIM_EXPORT("ntdll.dll", RtlNtStatusToDosError);
