// What a user does to make a folder a junction where it stands: the folder,
// emptied, gets a mount point through a handle with write access to it
// (FSCTL_SET_REPARSE_POINT needs no privilege).
#pragma once
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// Opens a folder as a user who may write to it, sharing everything.
inline HANDLE OpenFolderForWriting(const std::string &path) {
  return CreateFileA(path.c_str(), FILE_LIST_DIRECTORY | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Sets a mount point to `target` (a Windows path) on the empty folder of
// `folder`: the reparse data of a mount point, the substitute name "\??\"
// and the target, then an empty print name.
inline BOOL SetJunction(HANDLE folder, const std::string &target) {
  std::wstring name = L"\\??\\" + std::wstring(target.begin(), target.end());
  WORD length = WORD(name.size() * sizeof(WCHAR));
  std::vector<uint8_t> data(16 + length + 2 * sizeof(WCHAR), 0);
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  WORD data_length = WORD(data.size() - 8), print_offset = WORD(length + sizeof(WCHAR));
  memcpy(&data[0], &tag, 4);
  memcpy(&data[4], &data_length, 2);
  memcpy(&data[10], &length, 2);  // the substitute name at offset 0
  memcpy(&data[12], &print_offset, 2);
  memcpy(&data[16], name.data(), length);
  DWORD returned = 0;
  return DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(), DWORD(data.size()), nullptr, 0, &returned,
                         nullptr);
}

// What a user does where they may make folders (C:\ on a Windows installed
// on another drive): makes `folder`, or takes the empty one they made there,
// and sets a mount point to `target` on it.
inline BOOL MakeJunction(const std::string &folder, const std::string &target) {
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return FALSE;
  HANDLE user = OpenFolderForWriting(folder);
  if (user == INVALID_HANDLE_VALUE) return FALSE;
  BOOL made = SetJunction(user, target);
  CloseHandle(user);
  return made;
}

}  // namespace test_support
