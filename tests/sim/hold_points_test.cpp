// Hold rules: a thread that reaches a held step stands there until the test
// clears the rule, and what the step would do has not happened meanwhile.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "sim/host/machine.h"

namespace {

const int64_t kMinute = 60000;

DWORD WINAPI end_at_once(LPVOID) { return 7; }

TEST(HoldPoints, NamedMutexReleaseIsHeldUntilCleared) {
  sim::host::TempMachine vm;
  vm.enter();
  const char kPoint[] = "mutex.release:HoldPointMutex";
  vm.fault(kPoint, sim::FaultRule::holding());
  HANDLE mutex = CreateMutexA(NULL, FALSE, "HoldPointMutex");
  ASSERT_NE(mutex, nullptr);
  std::atomic<BOOL> released{-1};
  std::thread owner([&] {
    WaitForSingleObject(mutex, INFINITE);
    released = ReleaseMutex(mutex);
  });
  EXPECT_TRUE(sim::wait_held(vm.dir(), kPoint, 1, kMinute));
  // Held before the release: the mutex is still the other thread's.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(released.load(), -1);
  sim::clear_fault(vm.dir(), kPoint);
  owner.join();
  EXPECT_EQ(released.load(), TRUE);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_OBJECT_0));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST(HoldPoints, WaitOnAThreadIsHeldAfterTheHitsLetPass) {
  sim::host::TempMachine vm;
  vm.enter();
  HANDLE ended = CreateThread(NULL, 0, end_at_once, NULL, 0, NULL);
  ASSERT_NE(ended, nullptr);
  // The first wait on a thread passes; the second is held.
  vm.fault("thread.wait", sim::FaultRule::holding(1));
  EXPECT_EQ(WaitForSingleObject(ended, INFINITE), DWORD(WAIT_OBJECT_0));
  std::atomic<DWORD> waited{WAIT_FAILED};
  std::thread waiter([&] { waited = WaitForSingleObject(ended, INFINITE); });
  EXPECT_TRUE(sim::wait_held(vm.dir(), "thread.wait", 1, kMinute));
  // Held at the start of its wait, on a thread that has long ended.
  EXPECT_EQ(waited.load(), DWORD(WAIT_FAILED));
  // Other waits are no such step.
  HANDLE event = CreateEventA(NULL, TRUE, TRUE, NULL);
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), DWORD(WAIT_OBJECT_0));
  sim::clear_fault(vm.dir(), "thread.wait");
  waiter.join();
  EXPECT_EQ(waited.load(), DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(sim::held_at(vm.dir(), "thread.wait"), 0);
  CloseHandle(event);
  CloseHandle(ended);
}

}  // namespace
