// The simulated kernel is as strict as Windows where a driver fault would
// show on a real machine only now and then: lock order and release order,
// mutexes initialised while held, the level of frees and unmaps, descriptors
// that may not be locked, user mappings touched outside their process, lists
// used after deletion, and mappings left behind. Each fault is a bug check
// that ends the VM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

#include "sim/host/machine.h"
#include "sim/kernel/kernel.h"
#include "sim/win32/sim_win32.h"

namespace {

using sim::kernel::kBugCheckExit;

const ULONG kTag = 0x74736574;  // "test"

class SimKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    machine.enter();
  }
  // Device memory of `len` bytes at physical address `phys`, backed by a file.
  PVOID device_memory(uint64_t phys, uint32_t len) {
    std::string file = machine.dir() + "/bar.bin";
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_EQ(ftruncate(fd, len), 0);
    close(fd);
    sim::kernel::add_memory_range({phys, len, file, 0, 0});
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(phys);
    return MmMapIoSpace(pa, len, MmNonCached);
  }
  sim::host::TempMachine machine;
};

// A client process played in-process: its mappings land in this process.
struct FakeClient : sim::kernel::ClientContext {
  explicit FakeClient(DWORD p) : pid_(p) {}
  DWORD pid() const override { return pid_; }
  uint64_t map_into_client(const std::string &file, uint64_t offset, uint64_t len) override {
    int fd = open(file.c_str(), O_RDWR);
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    close(fd);
    return p == MAP_FAILED ? 0 : uint64_t(uintptr_t(p));
  }
  void unmap_from_client(uint64_t addr, uint64_t len) override { munmap(reinterpret_cast<void *>(addr), len); }
  bool alerted() const override { return false; }
  DWORD pid_;
};

// Runs `take` on a thread of its own, which then keeps what it took for
// good; returns once it has taken it.
void hold_in_other_thread(void (*take)()) {
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  std::thread([take, taken] {
    take();
    taken->set_value();
    std::promise<void>().get_future().wait();
  }).detach();
  done.wait();
}

TEST_F(SimKernel, FaultsAreBugChecks) {
  struct Case {
    const char *name;
    std::function<void()> fault;
    const char *stop;
  } cases[] = {
      {"in-stack queued spin locks released out of order",
       [] {
         static KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KLOCK_QUEUE_HANDLE ha, hb;
         KeAcquireInStackQueuedSpinLock(&a, &ha);
         KeAcquireInStackQueuedSpinLockAtDpcLevel(&b, &hb);
         KeReleaseInStackQueuedSpinLock(&ha);
       },
       "STOP 0x00000010"},
      {"fast mutexes released out of order",
       [] {
         static FAST_MUTEX a, b;
         ExInitializeFastMutex(&a);
         ExInitializeFastMutex(&b);
         ExAcquireFastMutex(&a);
         ExAcquireFastMutex(&b);
         ExReleaseFastMutex(&a);
       },
       "STOP 0x00000010"},
      {"a fast mutex released at dispatch level",
       [] {
         static FAST_MUTEX a;
         ExInitializeFastMutex(&a);
         ExAcquireFastMutex(&a);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         ExReleaseFastMutex(&a);
       },
       "STOP 0x0000000a"},
      {"two locks taken in both orders",
       [] {
         static KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KLOCK_QUEUE_HANDLE ha, hb;
         KeAcquireInStackQueuedSpinLock(&a, &ha);
         KeAcquireInStackQueuedSpinLockAtDpcLevel(&b, &hb);
         KeReleaseInStackQueuedSpinLockFromDpcLevel(&hb);
         KeReleaseInStackQueuedSpinLock(&ha);
         KeAcquireInStackQueuedSpinLock(&b, &hb);
         KeAcquireInStackQueuedSpinLockAtDpcLevel(&a, &ha);
       },
       "STOP 0x000000c4"},
      {"an inversion through a third lock",
       [] {
         static KSPIN_LOCK a, b, c;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KeInitializeSpinLock(&c);
         KLOCK_QUEUE_HANDLE h1, h2;
         auto in_order = [&](PKSPIN_LOCK first, PKSPIN_LOCK second) {
           KeAcquireInStackQueuedSpinLock(first, &h1);
           KeAcquireInStackQueuedSpinLockAtDpcLevel(second, &h2);
           KeReleaseInStackQueuedSpinLockFromDpcLevel(&h2);
           KeReleaseInStackQueuedSpinLock(&h1);
         };
         in_order(&a, &b);
         in_order(&b, &c);
         in_order(&c, &a);  // a before b before c: c before a inverts it
       },
       "STOP 0x000000c4"},
      {"a kernel mutex released by another thread than its owner",
       [] {
         static KMUTEX m;
         KeInitializeMutex(&m, 0);
         KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
         std::thread([] { KeReleaseMutex(&m, FALSE); }).join();
       },
       "STOP 0x00000011"},
      {"a fast mutex initialised while another thread holds it",
       [] {
         static FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         hold_in_other_thread([] { ExAcquireFastMutex(&m); });
         ExInitializeFastMutex(&m);
       },
       "STOP 0x000000c4"},
      {"a kernel mutex initialised while another thread holds it",
       [] {
         static KMUTEX m;
         KeInitializeMutex(&m, 0);
         hold_in_other_thread([] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); });
         KeInitializeMutex(&m, 0);
       },
       "STOP 0x000000c4"},
      {"a kernel mutex initialised by its owner, taken twice and released once",
       [] {
         static KMUTEX m;
         KeInitializeMutex(&m, 0);
         KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
         KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
         KeReleaseMutex(&m, FALSE);
         KeInitializeMutex(&m, 0);
       },
       "STOP 0x000000c4"},
      {"pool freed above dispatch level",
       [] {
         PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
         KIRQL old;
         KeRaiseIrql(HIGH_LEVEL, &old);
         ExFreePoolWithTag(p, kTag);
       },
       "STOP 0x000000c2"},
      {"an entry freed into a deleted lookaside list",
       [] {
         static NPAGED_LOOKASIDE_LIST l;
         ExInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 32, kTag, 0);
         PVOID p = ExAllocateFromNPagedLookasideList(&l);
         ExDeleteNPagedLookasideList(&l);
         ExFreeToNPagedLookasideList(&l, p);
       },
       "STOP 0x000000c2"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.fault(), ::testing::ExitedWithCode(kBugCheckExit), c.stop);
  }
}

TEST_F(SimKernel, KernelMutexIsRecursiveAndKeepsItsHolderAtPassiveLevel) {
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  KeReleaseMutex(&m, FALSE);
  // Still held once: another thread waits in vain.
  LARGE_INTEGER none;
  none.QuadPart = 0;
  std::thread([&] { EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &none), STATUS_TIMEOUT); })
      .join();
  KeReleaseMutex(&m, FALSE);
  std::thread([&] {
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &none), STATUS_SUCCESS);
    KeReleaseMutex(&m, FALSE);
  }).join();
}

// A mutex no thread holds any more may be initialised again, also one that
// another thread took and released, and one its owner took twice.
TEST_F(SimKernel, ReleasedMutexesMayBeInitialisedAgain) {
  FAST_MUTEX f;
  ExInitializeFastMutex(&f);
  std::thread([&] {
    ExAcquireFastMutex(&f);
    ExReleaseFastMutex(&f);
  }).join();
  ExInitializeFastMutex(&f);
  KMUTEX k;
  KeInitializeMutex(&k, 0);
  for (int i = 0; i < 2; ++i) KeWaitForSingleObject(&k, Executive, KernelMode, FALSE, nullptr);
  for (int i = 0; i < 2; ++i) KeReleaseMutex(&k, FALSE);
  KeInitializeMutex(&k, 0);
  ExAcquireFastMutex(&f);
  ExReleaseFastMutex(&f);
  EXPECT_EQ(KeWaitForSingleObject(&k, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  KeReleaseMutex(&k, FALSE);
}

// A test may stand a thread inside any lock it has just taken (a recursive
// take is not a new one), and sees which thread waits for a kernel mutex.
TEST_F(SimKernel, LockHookAndMutexWaiters) {
  static KSPIN_LOCK spin;
  static FAST_MUTEX fast;
  static KMUTEX kernel;
  KeInitializeSpinLock(&spin);
  ExInitializeFastMutex(&fast);
  KeInitializeMutex(&kernel, 0);
  std::vector<std::pair<const void *, KIRQL>> seen;
  sim::kernel::set_lock_hook([&](const void *lock) { seen.push_back({lock, KeGetCurrentIrql()}); });
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&spin, &lh);
  KeReleaseInStackQueuedSpinLock(&lh);
  ExAcquireFastMutex(&fast);
  ExReleaseFastMutex(&fast);
  for (int i = 0; i < 2; ++i) KeWaitForSingleObject(&kernel, Executive, KernelMode, FALSE, nullptr);
  sim::kernel::set_lock_hook(nullptr);
  std::vector<std::pair<const void *, KIRQL>> expected = {
      {&spin, DISPATCH_LEVEL}, {&fast, APC_LEVEL}, {&kernel, PASSIVE_LEVEL}};
  EXPECT_EQ(seen, expected);
  KeReleaseMutex(&kernel, FALSE);
  // Still held once: a waiter is seen until it has the mutex.
  EXPECT_FALSE(sim::kernel::kernel_mutex_awaited(&kernel));
  std::thread waiter([] {
    KeWaitForSingleObject(&kernel, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&kernel, FALSE);
  });
  for (int i = 0; i < 6000 && !sim::kernel::kernel_mutex_awaited(&kernel); ++i) Sleep(10);
  EXPECT_TRUE(sim::kernel::kernel_mutex_awaited(&kernel));
  KeReleaseMutex(&kernel, FALSE);
  waiter.join();
  EXPECT_FALSE(sim::kernel::kernel_mutex_awaited(&kernel));
  // A wait that ends without the mutex is no longer counted.
  KeWaitForSingleObject(&kernel, Executive, KernelMode, FALSE, nullptr);
  std::thread([] {
    LARGE_INTEGER brief;
    brief.QuadPart = -10000;
    EXPECT_EQ(KeWaitForSingleObject(&kernel, Executive, KernelMode, FALSE, &brief), STATUS_TIMEOUT);
  }).join();
  EXPECT_FALSE(sim::kernel::kernel_mutex_awaited(&kernel));
  KeReleaseMutex(&kernel, FALSE);
}

// A wait for any of several events is satisfied by the first signalled one
// in array order, and takes only that one's signal; a client's going ends
// an alertable user-mode wait, and too many objects without wait blocks are
// a bug check.
TEST_F(SimKernel, WaitForAnyObject) {
  KEVENT closed, port;
  KeInitializeEvent(&closed, NotificationEvent, FALSE);
  KeInitializeEvent(&port, SynchronizationEvent, FALSE);
  PVOID both[] = {&closed, &port};
  LARGE_INTEGER none;
  none.QuadPart = 0;
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &none, nullptr), STATUS_TIMEOUT);
  KeSetEvent(&port, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &none, nullptr),
            STATUS_WAIT_0 + 1);
  EXPECT_EQ(KeReadStateEvent(&port), 0);
  KeSetEvent(&port, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&closed, IO_NO_INCREMENT, FALSE);
  // The notification event comes first and stays set; the port's signal is kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &none, nullptr), STATUS_WAIT_0);
  }
  EXPECT_EQ(KeReadStateEvent(&port), 1);
  // Another thread's signal ends a wait without a limit.
  KeClearEvent(&closed);
  KeClearEvent(&port);
  std::thread setter([&] { KeSetEvent(&closed, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr), STATUS_WAIT_0);
  setter.join();
  struct GoneClient : FakeClient {
    GoneClient() : FakeClient(4242) {}
    bool alerted() const override { return true; }
  } gone;
  KeClearEvent(&closed);
  {
    sim::kernel::ClientScope scope(&gone);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, UserRequest, UserMode, TRUE, nullptr, nullptr),
              STATUS_ALERTED);
  }
  PVOID four[] = {&closed, &port, &closed, &port};
  EXPECT_EXIT(KeWaitForMultipleObjects(4, four, WaitAny, Executive, KernelMode, FALSE, &none, nullptr),
              ::testing::ExitedWithCode(kBugCheckExit), "STOP 0x0000000c");
}

// Device memory is resident: its descriptor may be mapped into a process but
// not probed and locked; and a user mapping goes only in its own process.
TEST_F(SimKernel, DeviceMemoryDescriptorsAndUserMappings) {
  PVOID va = device_memory(0x40000000, 0x10000);
  ASSERT_NE(va, nullptr);
  PMDL mdl = IoAllocateMdl(va, 0x10000, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_EXIT(MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess), ::testing::ExitedWithCode(kBugCheckExit),
              "STOP 0x000000c4");
  FakeClient owner(4242), other(4343);
  PVOID user = nullptr;
  {
    sim::kernel::ClientScope scope(&owner);
    user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
  }
  ASSERT_NE(user, nullptr);
  EXPECT_EXIT(
      {
        sim::kernel::ClientScope scope(&other);
        MmUnmapLockedPages(user, mdl);
      },
      ::testing::ExitedWithCode(kBugCheckExit), "STOP 0x0000001a");
  // Left mapped, the user mapping and the device memory are reported as leaks.
  EXPECT_EQ(sim::kernel::check_mapping_leaks("test"), 2u);
  auto leaks = machine.records("pool_leak");
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_EQ(leaks[0]["tag"], "MmMapIoSpace");
  EXPECT_EQ(leaks[1]["tag"], "user mapping");
  {
    sim::kernel::ClientScope scope(&owner);
    MmUnmapLockedPages(user, mdl);
  }
  IoFreeMdl(mdl);
  MmUnmapIoSpace(va, 0x10000);
  EXPECT_EQ(sim::kernel::check_mapping_leaks("test"), 0u);
  sim::kernel::clear_memory_ranges();
}

// ---- a small framework driver: control code 1 completes at once, 2 is
// returned from without completion, 3 is kept until the queue stops, 4
// waits in the dispatch routine until the test lets it go, then looks at its
// file object, 5 waits alertably for an event and completes with how the
// wait ended; closes of file objects are counted ----

namespace probe {

const GUID kInterface = {0x5d0f1c2a, 0x3b4e, 0x4f60, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};
std::mutex mu;
std::condition_variable cv;
WDFREQUEST kept = nullptr;
int stops = 0;
bool waiting = false, let_go = false;  // code 4, under mu
int closes = 0;                        // under mu
bool file_seen = false;                // code 4 found its file object's device, under mu
KEVENT event;                          // what code 5 waits for
bool event_waited = false;             // code 5 waits, under mu

void file_close(WDFFILEOBJECT) {
  std::lock_guard<std::mutex> g(mu);
  ++closes;
}

void io_control(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
  if (code == 1) WdfRequestComplete(request, STATUS_SUCCESS);
  if (code == 3) {
    std::lock_guard<std::mutex> g(mu);
    kept = request;
  }
  if (code == 4) {
    std::unique_lock<std::mutex> g(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(g, [] { return let_go; });
    waiting = false;
    file_seen = WdfFileObjectGetDevice(WdfRequestGetFileObject(request)) != nullptr;
    g.unlock();
    WdfRequestComplete(request, STATUS_SUCCESS);
  }
  if (code == 5) {
    {
      std::lock_guard<std::mutex> g(mu);
      event_waited = true;
      cv.notify_all();
    }
    NTSTATUS s = KeWaitForSingleObject(&event, UserRequest, UserMode, TRUE, nullptr);
    WdfRequestComplete(request, s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_CANCELLED);
  }
}

void io_stop(WDFQUEUE, WDFREQUEST request, ULONG) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (kept != request) return;
    kept = nullptr;
    ++stops;
  }
  WdfRequestComplete(request, STATUS_CANCELLED);
}

NTSTATUS device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_FILEOBJECT_CONFIG files;
  WDF_FILEOBJECT_CONFIG_INIT(&files, nullptr, file_close, nullptr);
  WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
  WDFDEVICE device = nullptr;
  NTSTATUS s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
  if (!NT_SUCCESS(s)) return s;
  WDF_IO_QUEUE_CONFIG q;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&q, WdfIoQueueDispatchParallel);
  q.EvtIoDeviceControl = io_control;
  q.EvtIoStop = io_stop;
  s = WdfIoQueueCreate(device, &q, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (!NT_SUCCESS(s)) return s;
  return WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
}

NTSTATUS entry(PDRIVER_OBJECT object, PUNICODE_STRING path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, device_add);
  return WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

}  // namespace probe

class Framework : public SimKernel {
 protected:
  void SetUp() override {
    SimKernel::SetUp();
    ASSERT_EQ(sim::kernel::load_driver(probe::entry, "Probe"), STATUS_SUCCESS);
    ASSERT_EQ(sim::kernel::add_device(&slot), STATUS_SUCCESS);
    ASSERT_EQ(sim::kernel::start_device(slot, {}), STATUS_SUCCESS);
    std::string path;
    for (auto &d : sim::device_interfaces(machine.dir())) {
      if (d.kind == "kdevice") path = d.path;
    }
    std::wstring wide(path.begin(), path.end());
    handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    for (int s : sim::kernel::device_slots()) sim::kernel::remove_device(s, false);
    sim::kernel::stop_dpc_thread();
  }
  // Sends control code `code`; true when it completed at once.
  bool send(DWORD code, OVERLAPPED *ov) {
    DWORD got = 0;
    return DeviceIoControl(handle, code, nullptr, 0, nullptr, 0, &got, ov) != FALSE;
  }
  bool finished(OVERLAPPED *ov, DWORD wait_ms) {
    DWORD got = 0;
    if (WaitForSingleObject(ov->hEvent, wait_ms) != WAIT_OBJECT_0) return false;
    GetOverlappedResult(handle, ov, &got, FALSE);
    return true;
  }
  int slot = -1;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// Out of D0 a power-managed queue holds what arrives; back in D0 it is presented.
TEST_F(Framework, RequestsWaitOutsideD0) {
  ASSERT_EQ(sim::kernel::stop_device(slot), STATUS_SUCCESS);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(send(1, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_FALSE(finished(&ov, 0));
  ASSERT_EQ(sim::kernel::start_device(slot, {}), STATUS_SUCCESS);
  EXPECT_TRUE(finished(&ov, 60000));
  CloseHandle(ov.hEvent);
}

// Leaving D0 waits for what the driver holds, after telling it to let go.
TEST_F(Framework, D0ExitStopsRequestsInFlight) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(send(3, &ov));
  auto kept = [] {
    std::lock_guard<std::mutex> g(probe::mu);
    return probe::kept != nullptr;
  };
  for (int i = 0; i < 6000 && !kept(); ++i) Sleep(10);
  ASSERT_TRUE(kept());
  ASSERT_EQ(sim::kernel::stop_device(slot), STATUS_SUCCESS);
  EXPECT_EQ(probe::stops, 1);
  EXPECT_TRUE(finished(&ov, 60000));
  CloseHandle(ov.hEvent);
}

// A request that waits in the driver, as a receive waits for data, holds up
// no other request of its handle.
TEST_F(Framework, WaitingRequestHoldsUpNoOther) {
  auto waiter = std::async(std::launch::async, [&] { return send(4, nullptr); });
  {
    std::unique_lock<std::mutex> g(probe::mu);
    ASSERT_TRUE(probe::cv.wait_for(g, std::chrono::seconds(60), [] { return probe::waiting; }));
  }
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      if (!send(1, nullptr)) return false;
    }
    return true;
  });
  // A hang guard: the others are let go either way, so that a failure ends.
  bool passed = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> g(probe::mu);
    probe::let_go = true;
    probe::cv.notify_all();
  }
  EXPECT_TRUE(passed);
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(waiter.get());
}

// A handle closed while one of its requests is in the driver's hands: the
// cleanup runs at once, the close only after that request has finished, and
// the request still finds its file object meanwhile.
TEST_F(Framework, CloseWaitsForTheRequestsOfTheHandle) {
  {
    std::lock_guard<std::mutex> g(probe::mu);
    probe::let_go = false;
    probe::closes = 0;
  }
  auto waiter = std::async(std::launch::async, [&] {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    send(4, &ov);
    CloseHandle(ov.hEvent);
  });
  {
    std::unique_lock<std::mutex> g(probe::mu);
    ASSERT_TRUE(probe::cv.wait_for(g, std::chrono::seconds(60), [] { return probe::waiting; }));
  }
  CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> g(probe::mu);
    EXPECT_EQ(probe::closes, 0);
    probe::let_go = true;
    probe::cv.notify_all();
  }
  waiter.get();
  auto closed = [] {
    std::lock_guard<std::mutex> g(probe::mu);
    return probe::closes == 1;
  };
  for (int i = 0; i < 6000 && !closed(); ++i) Sleep(10);
  EXPECT_TRUE(closed());
  std::lock_guard<std::mutex> g(probe::mu);
  EXPECT_TRUE(probe::file_seen);
  probe::let_go = false;
}

// A request that waits in the driver as another thread closes its handle:
// the close runs the cleanup and ends no wait. The request goes on until the
// driver completes it, and its caller learns how.
TEST_F(Framework, CloseEndsNoWaitInTheDriver) {
  KeInitializeEvent(&probe::event, SynchronizationEvent, FALSE);
  {
    std::lock_guard<std::mutex> g(probe::mu);
    probe::event_waited = false;
  }
  std::wstring path;
  for (auto &d : sim::device_interfaces(machine.dir())) {
    if (d.kind == "kdevice") path.assign(d.path.begin(), d.path.end());
  }
  HANDLE waiting_handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(waiting_handle, INVALID_HANDLE_VALUE);
  auto waiter = std::async(std::launch::async, [waiting_handle] {
    DWORD got = 0;
    BOOL ok = DeviceIoControl(waiting_handle, 5, nullptr, 0, nullptr, 0, &got, nullptr);
    return std::make_pair(ok, ok ? DWORD(0) : GetLastError());
  });
  {
    std::unique_lock<std::mutex> g(probe::mu);
    ASSERT_TRUE(probe::cv.wait_for(g, std::chrono::seconds(60), [] { return probe::event_waited; }));
  }
  CloseHandle(waiting_handle);
  KeSetEvent(&probe::event, IO_NO_INCREMENT, FALSE);
  auto [ok, error] = waiter.get();
  EXPECT_TRUE(ok) << error;
}

// The mappings of this process, the client's and the kernel's both.
size_t mapping_count() {
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A handle that carries many requests over its life: the kernel threads that
// ran the finished ones leave nothing behind (their stacks would otherwise
// pile up until no further thread can start and the machine goes down).
TEST_F(Framework, ManyRequestsOnOneHandleLeaveNoThreadsBehind) {
  const int kRequests = 4000;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(send(1, nullptr));
  size_t before = mapping_count();
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(send(1, nullptr));
  // Each thread kept would keep at least its stack and guard page.
  EXPECT_LT(mapping_count(), before + kRequests / 4);
}

// Handles opened and closed one after another: the threads that served each
// (its reader on both sides, the kernel threads of its create and cleanup)
// are joined once it is gone, not kept until the device's removal.
TEST_F(Framework, ClosedHandlesLeaveNoThreadsBehind) {
  const int kHandles = 400;
  std::wstring path;
  for (auto &d : sim::device_interfaces(machine.dir())) {
    if (d.kind == "kdevice") path.assign(d.path.begin(), d.path.end());
  }
  auto open_and_close = [&] {
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
  };
  for (int i = 0; i < 20; ++i) open_and_close();
  size_t before = mapping_count();
  for (int i = 0; i < kHandles; ++i) open_and_close();
  // Each thread kept would keep at least its stack and guard page; the last
  // ones are joined just after their handles went (a hang guard).
  for (int i = 0; i < 6000 && mapping_count() >= before + kHandles / 4; ++i) Sleep(10);
  EXPECT_LT(mapping_count(), before + kHandles / 4);
}

// A request that the driver neither completed nor queued when its handle
// closes would leave its caller waiting for ever: it is reported.
TEST_F(Framework, LostRequestIsReported) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(send(1, nullptr));
  EXPECT_FALSE(send(2, &ov));
  CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  bool reported = false;
  for (int i = 0; i < 6000 && !reported; ++i) {
    for (auto &r : machine.records("request_leak")) reported |= r["code"] == 2;
    if (!reported) Sleep(10);
  }
  EXPECT_TRUE(reported);
  CloseHandle(ov.hEvent);
}

}  // namespace
