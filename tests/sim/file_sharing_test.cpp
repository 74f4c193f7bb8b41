// Windows' sharing rules between the opens of one file, in one process and
// across the processes of a machine.
#include <gtest/gtest.h>
#include <windows.h>

#include <unistd.h>

#include "sim/host/machine.h"

namespace {

const char kFile[] = "C:\\Runbox\\s.bat";
const char kChildHeld[] = "file_sharing_test.child";

HANDLE open(DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
  return CreateFileA(kFile, access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

// Started as a program of a machine with FILE_SHARING_CHILD set, this test
// program opens the file for reading, sharing reads only, stands at a held
// step until the test clears it, and ends without closing the handle.
const bool g_child = [] {
  if (!getenv("FILE_SHARING_CHILD")) return false;
  HANDLE h = open(GENERIC_READ, FILE_SHARE_READ);
  if (h == INVALID_HANDLE_VALUE) _exit(1);
  sim::fault(kChildHeld);
  _exit(0);
}();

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

TEST(FileSharing, OpensOfAnotherProcessUntilItEnds) {
  sim::host::TempMachine vm;
  vm.enter();
  vm.put_file(kFile, "x");
  vm.put_file("C:\\Runbox\\other.bat", "y");
  vm.fault(kChildHeld, sim::FaultRule::holding());
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  sim::host::Program::Options opts;
  opts.env = {{"FILE_SHARING_CHILD", "1"}};
  sim::host::Program child(vm.dir(), self, {}, opts);
  ASSERT_TRUE(sim::wait_held(vm.dir(), kChildHeld, 1, 60000));

  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Case {
    const char *name;
    DWORD access, share;
    bool admitted;
  } cases[] = {
      {"a reader", GENERIC_READ, all, true},
      {"a writer", GENERIC_WRITE, all, false},
      {"an appender", FILE_APPEND_DATA, all, false},
      {"a deleter", DELETE, all, false},
      {"a reader that will not share reads", GENERIC_READ, FILE_SHARE_WRITE, false},
      {"an open for attributes, sharing nothing", FILE_READ_ATTRIBUTES, 0, true},
      {"an open for security, sharing nothing", READ_CONTROL | WRITE_DAC, 0, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = open(c.access, c.share);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.admitted);
    if (h == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    else CloseHandle(h);
  }
  EXPECT_FALSE(DeleteFileA(kFile));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(CopyFileA("C:\\Runbox\\other.bat", kFile, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  // An open without data access refuses nothing either.
  HANDLE attributes = open(FILE_READ_ATTRIBUTES, 0);
  ASSERT_NE(attributes, INVALID_HANDLE_VALUE);

  // A process that ends closes its handles.
  sim::clear_fault(vm.dir(), kChildHeld);
  ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0);
  HANDLE writer = open(GENERIC_WRITE, FILE_SHARE_READ);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  CloseHandle(attributes);
  EXPECT_TRUE(DeleteFileA(kFile));
}

}  // namespace

namespace {

const DWORD kFolderFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// A folder held open without FILE_SHARE_DELETE is neither renamed nor removed
// until its handle closes.
TEST(FileSharing, HeldFolderStaysInPlace) {
  sim::host::TempMachine vm;
  vm.enter();
  vm.put_file("C:\\Runbox\\held\\a.txt", "x");
  HANDLE held = CreateFileA("C:\\Runbox\\held", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, kFolderFlags, NULL);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(MoveFileExA("C:\\Runbox\\held", "C:\\Runbox\\moved", 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(DeleteFileA("C:\\Runbox\\held\\a.txt")) << "its entries still go";
  EXPECT_FALSE(RemoveDirectoryA("C:\\Runbox\\held"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(held);
  EXPECT_TRUE(MoveFileExA("C:\\Runbox\\held", "C:\\Runbox\\moved", 0));
  EXPECT_TRUE(RemoveDirectoryA("C:\\Runbox\\moved"));
}

// FILE_FLAG_DELETE_ON_CLOSE removes the entry opened when its handle closes:
// a junction as itself, a folder only when it is empty.
TEST(FileSharing, DeleteOnClose) {
  struct Case {
    const char *name;
    const char *path;
    DWORD access;
    DWORD open_error;  // 0: the open succeeds
    bool gone;
  } cases[] = {
      {"a file", "C:\\Runbox\\file.txt", DELETE, 0, true},
      {"an empty folder", "C:\\Runbox\\empty", DELETE, 0, true},
      {"a folder that is not empty", "C:\\Runbox\\full", DELETE, 0, false},
      {"a junction, opened itself", "C:\\Runbox\\link", DELETE, 0, true},
      {"a read-only file", "C:\\Runbox\\readonly.txt", DELETE, ERROR_ACCESS_DENIED, false},
      {"an open without delete access", "C:\\Runbox\\file.txt", GENERIC_READ, ERROR_INVALID_PARAMETER, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm;
    vm.enter();
    vm.put_file("C:\\Runbox\\file.txt", "x");
    vm.put_file("C:\\Runbox\\readonly.txt", "x");
    ASSERT_TRUE(SetFileAttributesA("C:\\Runbox\\readonly.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryA("C:\\Runbox\\empty", NULL));
    vm.put_file("C:\\Runbox\\full\\kept.txt", "x");
    ASSERT_EQ(symlink(vm.file("C:\\Runbox\\full").c_str(), (vm.file("C:\\Runbox") + "/link").c_str()), 0);
    HANDLE h = CreateFileA(c.path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           kFolderFlags | FILE_FLAG_DELETE_ON_CLOSE, NULL);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : 0, c.open_error);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_NE(GetFileAttributesA(c.path), INVALID_FILE_ATTRIBUTES) << "there until the handle closes";
      CloseHandle(h);
    }
    EXPECT_EQ(GetFileAttributesA(c.path) == INVALID_FILE_ATTRIBUTES, c.gone);
    EXPECT_EQ(vm.get_file("C:\\Runbox\\full\\kept.txt").value_or(""), "x") << "a junction's target stays";
  }
}

}  // namespace
