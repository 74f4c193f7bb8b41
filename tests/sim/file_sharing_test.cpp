// Windows' sharing rules between the opens of one file.
#include <gtest/gtest.h>
#include <windows.h>

#include "sim/host/machine.h"

namespace {

const char kFile[] = "C:\\Runbox\\s.bat";

HANDLE open(DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
  return CreateFileA(kFile, access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

TEST(FileSharing, SecondOpenAgainstTheFirst) {
  sim::host::TempMachine vm;
  vm.enter();
  vm.put_file(kFile, "x");
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Case {
    const char *name;
    DWORD held_access, held_share, access, share;
    bool admitted;
  } cases[] = {
      {"two readers sharing reads", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, all, true},
      {"a writer against a reader that shares reads only", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, all, false},
      {"a writer against a reader that shares writes", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
       all, true},
      {"a reader that will not share the held reader's reads", GENERIC_READ, all, GENERIC_READ, FILE_SHARE_WRITE,
       false},
      {"a delete against a reader without delete sharing", GENERIC_READ, FILE_SHARE_READ, DELETE, all, false},
      {"anything against an exclusive open", GENERIC_READ, 0, GENERIC_READ, all, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE held = open(c.held_access, c.held_share);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HANDLE second = open(c.access, c.share);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.admitted);
    if (second == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    else CloseHandle(second);
    CloseHandle(held);
  }
}

TEST(FileSharing, DeleteRenameAndCopyOverAHeldFile) {
  sim::host::TempMachine vm;
  vm.enter();
  vm.put_file(kFile, "x");
  vm.put_file("C:\\Runbox\\other.bat", "y");
  HANDLE held = open(GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA(kFile));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExA("C:\\Runbox\\other.bat", kFile, MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(MoveFileExA(kFile, "C:\\Runbox\\moved.bat", 0));
  EXPECT_FALSE(CopyFileA("C:\\Runbox\\other.bat", kFile, FALSE));
  EXPECT_FALSE(open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_ALWAYS) !=
               INVALID_HANDLE_VALUE);
  EXPECT_EQ(vm.get_file(kFile), std::string("x"));
  CloseHandle(held);
  EXPECT_TRUE(DeleteFileA(kFile));
}

}  // namespace
