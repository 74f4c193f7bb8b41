// Files, the event log, the clock, waits, named objects and process exit of
// the simulated machine.
#include <gtest/gtest.h>
#include <windows.h>
#include <setupapi.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/machine.h"
#include "sim/xen/xenstored.h"

namespace {

class Platform : public ::testing::Test {
 protected:
  // The description sets time_scale to 100, so a Sleep(2000) lasts about 20 ms of real time. It
  // also declares C as a fixed drive and D as a CD-ROM, which GetDriveTypeA reports below.
  Platform() : vm(sim::json{{"time_scale", 100}, {"drives", {{"C", "fixed"}, {"D", "cdrom"}}}}) {}
  // enter() runs before each test body, so every Windows call in the test reaches this machine's
  // files, registry and clock.
  void SetUp() override { vm.enter(); }
  sim::host::TempMachine vm;
};

TEST_F(Platform, DrivePathsAreCaseInsensitive) {
  // One file is put in place. For each case, fopen and GetFileAttributesA must agree on whether it
  // is found: case and slash style are ignored, and '.' and '..' segments are resolved. A
  // different name, or drive Q, which the machine lacks, is not found.
  vm.put_file("C:\\Program Files\\Hollinpack\\bin\\version.ini", "[v]\n");
  struct Case {
    const char *path;
    bool found;
  } cases[] = {
      {"C:\\Program Files\\Hollinpack\\bin\\version.ini", true},
      {"c:/program files/HOLLINPACK/Bin/VERSION.INI", true},
      {"C:\\Program Files\\Hollinpack\\..\\Hollinpack\\.\\bin\\version.ini", true},
      {"C:\\Program Files\\Hollinpack\\bin\\other.ini", false},
      {"Q:\\version.ini", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    FILE *f = fopen(c.path, "r");
    EXPECT_EQ(f != nullptr, c.found);
    if (f) fclose(f);
    EXPECT_EQ(GetFileAttributesA(c.path) != INVALID_FILE_ATTRIBUTES, c.found);
  }
}

TEST_F(Platform, TextModeWritesCarriageReturns) {
  // The first write is in text mode, so its "\n" is stored as "\r\n". The second append is binary
  // and stores "\n" unchanged, giving 13 + 4 = 17 bytes on disk.
  FILE *f = fopen("C:\\log.txt", "a");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%s : %s\n", "time", "text");
  fclose(f);
  f = fopen("C:\\log.txt", "ab");
  fputs("raw\n", f);
  fclose(f);
  EXPECT_EQ(vm.get_file("C:\\log.txt"), "time : text\r\nraw\n");
  char line[64];
  // Reading back in text mode turns the stored "\r\n" into "\n", so fgets sees only the first line
  // without the carriage return. _stat below still reports the 17 stored bytes.
  f = fopen("C:\\log.txt", "r");
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  fclose(f);
  EXPECT_STREQ(line, "time : text\n");
  struct _stat st;
  ASSERT_EQ(_stat("C:\\log.txt", &st), 0);
  EXPECT_EQ(st.st_size, 17);
  // _access with mode 0 checks only that the file exists; after remove it returns -1.
  EXPECT_EQ(_access("C:\\log.txt", 0), 0);
  EXPECT_EQ(remove("C:\\log.txt"), 0);
  EXPECT_EQ(_access("C:\\log.txt", 0), -1);
}

TEST_F(Platform, CreateFileDispositions) {
  // The last error is checked on success as well: CREATE_ALWAYS over an existing file succeeds yet
  // sets ERROR_ALREADY_EXISTS, and OPEN_ALWAYS on a new file leaves ERROR_SUCCESS.
  struct Case {
    const char *name;
    DWORD disposition;
    bool exists_before;
    bool ok;
    DWORD error;
  } cases[] = {
      {"open missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
      {"create new over existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS},
      {"create always over existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
      {"open always new", OPEN_ALWAYS, false, true, ERROR_SUCCESS},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file, and a one-byte file is created only when the case asks for
    // one. This way the disposition alone decides the outcome, whatever the case before left
    // behind.
    DeleteFileA("C:\\f.bin");
    if (c.exists_before) vm.put_file("C:\\f.bin", "x");
    HANDLE h = CreateFileA("C:\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A missing directory in the path gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateFileA("C:\\no\\such\\dir\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetDriveTypeA("D:\\"), UINT(DRIVE_CDROM));
}

TEST_F(Platform, EventLogRecords) {
  HANDLE src = RegisterEventSourceA(nullptr, "GuestWatch");
  ASSERT_NE(src, nullptr);
  LPCSTR strings[1] = {"debug|GuestWatch[1]|f[2]|: hello"};
  ASSERT_TRUE(ReportEventA(src, EVENTLOG_INFORMATION_TYPE, 0, 1001, nullptr, 1, 0, strings, nullptr));
  ASSERT_TRUE(DeregisterEventSource(src));
  // A fault on the register step makes the next registration, here the wide one, return null, so
  // it never reaches the log.
  vm.fault("eventlog.register", {});
  EXPECT_EQ(RegisterEventSourceW(nullptr, L"TQ"), nullptr);
  // Only the one report made above is recorded; type 4 is EVENTLOG_INFORMATION_TYPE, and the
  // insertion string comes back unchanged.
  auto log = vm.records("eventlog");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["source"], "GuestWatch");
  EXPECT_EQ(log[0]["type"], 4);
  EXPECT_EQ(log[0]["id"], 1001);
  EXPECT_EQ(log[0]["strings"][0], "debug|GuestWatch[1]|f[2]|: hello");
}

TEST_F(Platform, ClockRunsAtTheMachinesSpeed) {
  DWORD t0 = GetTickCount();
  auto real0 = std::chrono::steady_clock::now();
  Sleep(2000);  // 20 ms of real time at a factor of 100
  DWORD elapsed = GetTickCount() - t0;
  EXPECT_GE(elapsed, 2000u);
  // The real time spent must stay under 2 s, which an unscaled Sleep(2000) would not manage.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
  // SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, milliseconds.
  // Setting the time leaves exactly one time_set record.
  SYSTEMTIME st = {2030, 1, 0, 2, 3, 4, 5, 0};
  ASSERT_TRUE(SetSystemTime(&st));
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_EQ(now.wYear, 2030);
  EXPECT_EQ(now.wMonth, 1);
  EXPECT_EQ(now.wDay, 2);
  EXPECT_EQ(vm.records("time_set").size(), 1u);
}

TEST_F(Platform, WaitsAndTimeouts) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // 500 ms of machine time pass with the event unsignalled, so the wait times out.
  EXPECT_EQ(WaitForSingleObject(ev, 500), DWORD(WAIT_TIMEOUT));
  // Another thread sets the auto-reset event, and the infinite wait consumes that signal. That is
  // why the zero wait after the join times out.
  std::thread t([&] { SetEvent(ev); });
  EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
  t.join();
  EXPECT_EQ(WaitForSingleObject(ev, 0), DWORD(WAIT_TIMEOUT)) << "an auto-reset event resets";
  HANDLE th = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 42; }, nullptr, 0, nullptr);
  HANDLE both[2] = {ev, th};
  // The event is unsignalled again, so the any-of wait returns only when the thread ends; index 1
  // names the thread handle.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(th, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(th);
  CloseHandle(ev);
}

TEST_F(Platform, SuspendedThreadRunsOnceResumed) {
  // The variable is static because a captureless lambda, which is what a thread routine must be,
  // cannot capture it. It is reset because a static outlives earlier runs of the test.
  static std::atomic<int> runs{0};
  runs = 0;
  DWORD tid = 0;
  // The thread returns ++runs + 6, so exactly one run gives exit code 7 with runs at 1.
  HANDLE th = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return DWORD(++runs + 6); }, nullptr, CREATE_SUSPENDED,
                           &tid);
  ASSERT_NE(th, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(th, 100), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(runs, 0);
  // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
  EXPECT_EQ(ResumeThread(th), 1u);
  // 600 s of machine time: a hang guard only.
  ASSERT_EQ(WaitForSingleObject(th, 600000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(th, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(runs, 1);
  CloseHandle(th);
}

TEST_F(Platform, NamedMutexIsSharedAcrossProcesses) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "WriteLogMutex");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // Names match without regard to case: the second create opens the same mutex and sets
  // ERROR_ALREADY_EXISTS.
  HANDLE again = CreateMutexA(nullptr, FALSE, "writelogmutex");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // The parent takes ownership before the fork, so the child's zero wait must time out. The child
  // reports that through its exit status, 0 meaning it saw the mutex exist and owned.
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  pid_t child = fork();
  if (child == 0) {
    // Another process of the machine sees the mutex exist and owned.
    HANDLE o = OpenMutexA(SYNCHRONIZE, FALSE, "WriteLogMutex");
    _exit(o && WaitForSingleObject(o, 0) == WAIT_TIMEOUT ? 0 : 1);
  }
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  ReleaseMutex(m);
  CloseHandle(again);
  CloseHandle(m);
  // With both handles closed, the named mutex is gone, so opening it fails.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "WriteLogMutex"), nullptr);
}

TEST_F(Platform, ExitProcessEndsTheProcess) {
  pid_t child = fork();
  if (child == 0) {
    // A thread that sleeps forever is left running, and ExitProcess(3) must still end the child
    // with status 3.
    CreateThread(nullptr, 0, [](LPVOID) -> DWORD { Sleep(INFINITE); return 0; }, nullptr, 0, nullptr);
    ExitProcess(3);
  }
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
}

// Allocates from a call path chosen by the bits of `path`, so that each value
// gives the allocator a call stack it has not seen (and records).
__attribute__((noinline)) void allocate_along(unsigned path, int depth);
__attribute__((noinline)) void allocate_left(unsigned path, int depth) { allocate_along(path, depth); }
__attribute__((noinline)) void allocate_right(unsigned path, int depth) { allocate_along(path, depth); }
// Each level takes the lowest bit of path to choose left or right, then shifts it out, so depth 20
// uses 20 bits. At the bottom it allocates 16 + path % 480 characters from the bits left over; for
// example, path (1 << 20) + 5 reaches depth 0 as 1 and allocates 17.
__attribute__((noinline)) void allocate_along(unsigned path, int depth) {
  if (depth == 0) {
    std::string *s = new std::string(size_t(16 + path % 480), 'x');
    // The empty asm takes s as an input and clobbers memory, so the compiler cannot drop the new
    // and delete pair as unused.
    asm volatile("" : : "r"(s) : "memory");
    delete s;
    return;
  }
  if (path & 1) allocate_left(path >> 1, depth - 1);
  else allocate_right(path >> 1, depth - 1);
  // The clobber after the call leaves work to do once it returns, so the call is not turned into a
  // jump and each level keeps its own frame.
  asm volatile("" ::: "memory");
}

// Test processes run host threads (a XenStore, waiters) while they start
// programs; a start must not depend on what those threads hold at the fork.
TEST_F(Platform, ProgramsStartWhileOtherThreadsAllocate) {
  // Two threads allocate along ever new call paths until stop is set; each starts its counter at t
  // << 20 so the two do not walk the same paths.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned t = 0; t < 2; ++t)
    busy.emplace_back([&, t] {
      for (unsigned path = t << 20; !stop; ++path) allocate_along(path, 20);
    });
  int ended = 0;
  // 200 programs are started one after another. A wait that gives no result within 60 s ends the
  // loop early, and the count check at the end then fails.
  for (int i = 0; i < 200; ++i) {
    sim::host::Program p(vm.dir(), "/bin/sh", {"-c", "echo \"$SIM_MACHINE\""}, {});
    auto rc = p.wait(std::chrono::seconds(60));
    if (!rc) break;
    EXPECT_EQ(*rc, 0);
    // The first run also shows that the child's SIM_MACHINE environment variable holds the
    // machine's directory.
    if (i == 0) EXPECT_EQ(p.output(), vm.dir() + "\n");
    ++ended;
  }
  stop = true;
  for (auto &t : busy) t.join();
  EXPECT_EQ(ended, 200);
}

TEST_F(Platform, ProcessStartsAreRecorded) {
  struct Case {
    const char *name;
    const char *cmdline;
    bool ok;
    DWORD exit_code;
  } cases[] = {
      {"a system tool by name", "powercfg /h off", true, 0},
      {"by full path", "\"C:\\Windows\\System32\\cmd.exe\" /c \"C:\\Program Files\\x\\setup.bat\"", true, 5},
      {"a program that is not there", "nosuch.exe /x", false, 0},
  };
  // The description is read, given a programs entry that makes setup.bat exit with 5, and written
  // back before any process starts.
  sim::json desc = sim::description(vm.dir());
  desc["programs"] = {{"setup.bat", {{"exit_code", 5}}}};
  sim::write_json(vm.dir() + "/description.json", desc);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi = {};
    std::string cmd = c.cmdline;
    // The command line is passed as a writable buffer, so a copy kept in a std::string is used
    // rather than the literal.
    ASSERT_EQ(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
      continue;
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    // The 1234 start value means a call that leaves code untouched cannot match an expected 0 or
    // 5.
    DWORD code = 1234;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, c.exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Only the two processes that started are recorded. The one named without a path resolves to its
  // System32 image and keeps its command line and show flag, and the batch file appears under
  // script.
  auto recs = vm.records("processes");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["image"], "C:\\Windows\\System32\\powercfg.exe");
  EXPECT_EQ(recs[0]["command_line"], "powercfg /h off");
  EXPECT_EQ(recs[0]["show"], SW_HIDE);
  EXPECT_EQ(recs[1]["script"], "setup.bat");
}

// A module's handle is its load address on Windows, no entry of the
// process's handle table: a module loaded or looked up counts no handle.
TEST_F(Platform, ModulesAreNoHandlesOfTheProcess) {
  DWORD before = 0, now = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  HMODULE loaded = LoadLibraryA("ntdll.dll");
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(GetModuleHandleA("ntdll.dll"), nullptr);
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &now));
  // Loading a library and looking up a module leave the handle count unchanged, while one event
  // below adds exactly one.
  EXPECT_EQ(now, before);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &now));
  EXPECT_EQ(now, before + 1);
  CloseHandle(event);
  FreeLibrary(loaded);
}

TEST_F(Platform, DeviceInterfaceEnumeration) {
  // The interface class whose present devices the set lists; the same GUID is passed to each
  // enumeration.
  static const GUID xenbus = {0x14CE175A, 0x3EE2, 0x4FAE, {0x92, 0x52, 0x00, 0xDB, 0xD8, 0x4F, 0x01, 0x8E}};
  HDEVINFO set = SetupDiGetClassDevsA(&xenbus, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA ifd = {};
  ifd.cbSize = sizeof(ifd);
  // Index 0 yields the single interface; index 1, below, gives ERROR_NO_MORE_ITEMS.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &xenbus, 0, &ifd));
  DWORD size = 0;
  // A call with no buffer fails on purpose and fills size with the bytes the detail needs.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &ifd, nullptr, 0, &size, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  std::vector<char> buf(size);
  auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buf.data());
  // cbSize must be the fixed structure size, not the buffer size. A value of 1 is rejected with
  // ERROR_INVALID_USER_BUFFER before the correct one succeeds.
  detail->cbSize = 1;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, size, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, size, nullptr, nullptr));
  EXPECT_STREQ(detail->DevicePath, sim::host::kXenbusDevicePath);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &xenbus, 1, &ifd));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// Overlapped reads of a socket device, as on Windows: only the issuing
// thread's CancelIo cancels one, and GetOverlappedResult hands over its end.
// A read whose end nobody took when its handle closes could still write into
// memory its owner gave up: that is recorded.
TEST_F(Platform, OverlappedReadsOfASocketDevice) {
  // The store serves the xenbus device for the whole test and answers the request written below.
  sim::xen::XenStore store(vm.dir());
  HANDLE h = CreateFileA(sim::host::kXenbusDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[64];
  OVERLAPPED ov;
  // Each read clears the OVERLAPPED and reuses the manual-reset event. It counts as started only
  // if ReadFile returns FALSE with ERROR_IO_PENDING.
  auto read = [&] {
    memset(&ov, 0, sizeof(ov));
    ov.hEvent = event;
    return !ReadFile(h, buf, sizeof(buf), nullptr, &ov) && GetLastError() == ERROR_IO_PENDING;
  };
  DWORD got = 0;

  ASSERT_TRUE(read());
  // CancelIo from another thread does not touch this thread's read, so that read is still pending
  // to take the reply.
  std::thread([&] { CancelIo(h); }).join();
  // An XS_READ for a path missing from the store gets an error reply: 16 header bytes, then ENOENT
  // with its NUL.
  std::vector<uint8_t> request = sim::xen::frame(sim::xen::XS_READ, std::string("data/x") + '\0');
  OVERLAPPED write_ov = {};
  ASSERT_TRUE(WriteFile(h, request.data(), DWORD(request.size()), nullptr, &write_ov));
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE)) << GetLastError();
  ASSERT_GE(got, 16u);
  EXPECT_EQ(std::string(buf + 16, got - 16), std::string("ENOENT") + '\0');

  ASSERT_TRUE(read());
  // Cancelled by the thread that issued it, the read ends as aborted. Its end is taken by
  // GetOverlappedResult, so no io_errors record is written.
  EXPECT_TRUE(CancelIo(h));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(995));  // ERROR_OPERATION_ABORTED
  EXPECT_TRUE(vm.records("io_errors").empty());

  // This read is still pending when its handle closes, with no one having taken its end, so one
  // xenbus record counts it.
  ASSERT_TRUE(read());
  EXPECT_TRUE(CloseHandle(h));
  auto errors = vm.records("io_errors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["device"], "xenbus");
  EXPECT_EQ(errors[0]["reads"], 1);
  CloseHandle(event);
}

}  // namespace
