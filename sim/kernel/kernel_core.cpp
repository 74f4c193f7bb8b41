// IRQL, bug checks, spin locks, fast mutexes, events, waits and the process
// context of kernel threads.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local ClientContext *t_client = nullptr;

LONG thread_tag() { return LONG(syscall(SYS_gettid)); }

// Every kernel event shares one lock and condition: waits are rare and short.
std::mutex &event_mu() {
  static auto *m = new std::mutex;
  return *m;
}
std::condition_variable &event_cv() {
  static auto *cv = new std::condition_variable;
  return *cv;
}

void require_irql_at_most(KIRQL max, ULONG_PTR what) {
  if (t_irql > max) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, max, what, 0);
}

void pause_briefly(int round) {
  if (round < 64) {
    sched_yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

void run_at_dispatch(const std::function<void()> &fn) {
  KIRQL old = t_irql;
  t_irql = DISPATCH_LEVEL;
  fn();
  if (t_irql != DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, DISPATCH_LEVEL, 0x1D0, 0);
  t_irql = old;
}

std::chrono::steady_clock::time_point deadline_for(LONGLONG timeout) {
  auto now = std::chrono::steady_clock::now();
  LONGLONG rel = timeout;
  if (timeout > 0) {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    rel = t.QuadPart - timeout;
    if (rel > 0) rel = 0;
  }
  uint64_t ms = uint64_t(-rel) / 10000;
  return now + std::chrono::nanoseconds(real_ns_for(ms));
}

ClientContext *current_client() { return t_client; }
ClientScope::ClientScope(ClientContext *c) : prev_(t_client) { t_client = c; }
ClientScope::~ClientScope() { t_client = prev_; }

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  fprintf(stderr, "*** STOP 0x%08lx (0x%lx, 0x%lx, 0x%lx, 0x%lx)\n", (unsigned long)code, (unsigned long)p1,
          (unsigned long)p2, (unsigned long)p3, (unsigned long)p4);
  fflush(stderr);
  if (sim::in_machine()) {
    sim::append_record("bugcheck", {{"code", code}, {"p1", p1}, {"p2", p2}, {"p3", p3}, {"p4", p4}});
  }
  _exit(kBugCheckExit);
}

void ExRaiseStatus(NTSTATUS status) { throw sim_kernel_exception{status}; }

KIRQL KeGetCurrentIrql(void) { return t_irql; }

void KeRaiseIrql(KIRQL irql, PKIRQL old) {
  if (irql < t_irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, irql, 0x1A1, 0);
  *old = t_irql;
  t_irql = irql;
}

void KeLowerIrql(KIRQL irql) {
  if (irql > t_irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, irql, 0x1A2, 0);
  t_irql = irql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---- spin locks ----

void KeInitializeSpinLock(PKSPIN_LOCK l) {
  __atomic_store_n(&l->held, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
}

static void take_spin_lock(PKSPIN_LOCK l) {
  LONG me = thread_tag();
  for (int round = 0; __atomic_exchange_n(&l->held, 1, __ATOMIC_ACQUIRE) != 0; ++round) {
    if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me) {
      KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)l, 0, 0, 0);
    }
    pause_briefly(round);
  }
  __atomic_store_n(&l->owner, me, __ATOMIC_RELAXED);
}

static void drop_spin_lock(PKSPIN_LOCK l) {
  if (!l || __atomic_load_n(&l->owner, __ATOMIC_RELAXED) != thread_tag()) {
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)l, 0, 0, 0);
  }
  __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&l->held, 0, __ATOMIC_RELEASE);
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK l, PKLOCK_QUEUE_HANDLE h) {
  require_irql_at_most(DISPATCH_LEVEL, 0x5A1);
  h->Lock = l;
  h->OldIrql = t_irql;
  t_irql = DISPATCH_LEVEL;
  take_spin_lock(l);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE h) {
  drop_spin_lock(h->Lock);
  t_irql = h->OldIrql;
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK l, PKLOCK_QUEUE_HANDLE h) {
  if (t_irql != DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, DISPATCH_LEVEL, 0x5A2, 0);
  h->Lock = l;
  h->OldIrql = DISPATCH_LEVEL;
  take_spin_lock(l);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE h) { drop_spin_lock(h->Lock); }

// ---- fast mutexes ----

void ExInitializeFastMutex(PFAST_MUTEX m) {
  __atomic_store_n(&m->held, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&m->owner, 0, __ATOMIC_RELAXED);
  m->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX m) {
  require_irql_at_most(APC_LEVEL, 0xFA1);
  LONG me = thread_tag();
  KIRQL old = t_irql;
  for (int round = 0; __atomic_exchange_n(&m->held, 1, __ATOMIC_ACQUIRE) != 0; ++round) {
    // A fast mutex is not recursive: its owner waiting on it would hang.
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == me) {
      KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)m, 1, 0, 0);
    }
    pause_briefly(round);
  }
  __atomic_store_n(&m->owner, me, __ATOMIC_RELAXED);
  m->OldIrql = old;
  t_irql = APC_LEVEL;
}

void ExReleaseFastMutex(PFAST_MUTEX m) {
  if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != thread_tag()) {
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)m, 1, 0, 0);
  }
  KIRQL old = m->OldIrql;
  __atomic_store_n(&m->owner, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&m->held, 0, __ATOMIC_RELEASE);
  t_irql = old;
}

// ---- events and waits ----

void KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> g(event_mu());
  e->type = type;
  e->signaled = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
  require_irql_at_most(DISPATCH_LEVEL, 0xE51);
  std::lock_guard<std::mutex> g(event_mu());
  LONG prev = e->signaled;
  e->signaled = 1;
  event_cv().notify_all();
  return prev;
}

LONG KeResetEvent(PRKEVENT e) {
  std::lock_guard<std::mutex> g(event_mu());
  LONG prev = e->signaled;
  e->signaled = 0;
  return prev;
}

void KeClearEvent(PRKEVENT e) { KeResetEvent(e); }

LONG KeReadStateEvent(PRKEVENT e) {
  std::lock_guard<std::mutex> g(event_mu());
  return e->signaled;
}

void KeInitializeMutex(PRKMUTEX m, ULONG) {
  std::lock_guard<std::mutex> g(event_mu());
  m->type = SIM_KMUTEX_TYPE;
  m->signaled = 1;
  m->owner = 0;
  m->depth = 0;
}

LONG KeReleaseMutex(PRKMUTEX m, BOOLEAN) {
  require_irql_at_most(DISPATCH_LEVEL, 0x3E1);
  std::lock_guard<std::mutex> g(event_mu());
  if (m->type != SIM_KMUTEX_TYPE || m->signaled || m->owner != thread_tag()) {
    KeBugCheckEx(MUTEX_NOT_OWNED_BUGCHECK, (ULONG_PTR)m, (ULONG_PTR)m->owner, 0, 0);
  }
  LONG prev = m->depth;
  if (--m->depth == 0) {
    m->owner = 0;
    m->signaled = 1;
    event_cv().notify_all();
  }
  return prev;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  // Only a zero time-out may be used above APC level; nothing may wait above dispatch.
  require_irql_at_most((timeout && timeout->QuadPart == 0) ? DISPATCH_LEVEL : APC_LEVEL, 0xA17);
  auto *e = static_cast<PRKEVENT>(object);
  ClientContext *client = (mode == UserMode && alertable) ? t_client : nullptr;
  auto deadline = timeout ? deadline_for(timeout->QuadPart) : std::chrono::steady_clock::time_point::max();
  std::unique_lock<std::mutex> g(event_mu());
  if (e->type == SIM_KMUTEX_TYPE) {
    auto *m = static_cast<PRKMUTEX>(object);
    // The owner takes its mutex again at once: a kernel mutex is recursive.
    if (!m->signaled && m->owner == thread_tag()) {
      ++m->depth;
      return STATUS_SUCCESS;
    }
  }
  for (;;) {
    if (e->signaled) break;
    if (client && client->alerted()) return STATUS_ALERTED;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return STATUS_TIMEOUT;
    // An alertable wait looks at its client now and then.
    auto until = client ? std::min(deadline, now + std::chrono::milliseconds(20)) : deadline;
    if (until == std::chrono::steady_clock::time_point::max()) event_cv().wait(g);
    else event_cv().wait_until(g, until);
  }
  if (e->type == SIM_KMUTEX_TYPE) {
    auto *m = static_cast<PRKMUTEX>(object);
    m->signaled = 0;
    m->owner = thread_tag();
    m->depth = 1;
  } else if (e->type == SynchronizationEvent) {
    e->signaled = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  require_irql_at_most(APC_LEVEL, 0xDE1);
  std::this_thread::sleep_until(deadline_for(interval->QuadPart));
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

void KeQuerySystemTime(PLARGE_INTEGER t) { t->QuadPart = LONGLONG(sim::system_filetime()); }

// A locked read-modify-write orders like a full fence (and ThreadSanitizer understands it).
void KeMemoryBarrier(void) {
  static LONG word;
  __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}

HANDLE PsGetCurrentProcessId(void) {
  DWORD pid = t_client ? t_client->pid() : DWORD(getpid());
  return (HANDLE)(ULONG_PTR)pid;
}

HANDLE PsGetCurrentThreadId(void) { return (HANDLE)(ULONG_PTR)thread_tag(); }

}  // extern "C"
