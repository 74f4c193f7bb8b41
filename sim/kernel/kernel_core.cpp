// IRQL, bug checks, spin locks, fast mutexes, events, waits and the process
// context of kernel threads.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local ClientContext *t_client = nullptr;

// Asked at every spin-lock acquisition: kept, not asked of the system each time.
LONG thread_tag() {
  static thread_local LONG tag = LONG(syscall(SYS_gettid));
  return tag;
}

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

// ---- the locks a thread holds, and the order locks were taken in ----
// Every spin lock, fast mutex and kernel mutex a thread takes goes on its
// stack; a release must be of the lock on top (in-stack queued spin locks and
// fast mutexes are released in the reverse order of their acquisition). Each
// acquisition while other locks are held records "held before taken"; taking
// a lock that has been held while one of those was taken is an inversion,
// which a real machine shows as a deadlock only now and then.
enum LockKind { kSpinLock, kFastMutex, kKernelMutex };
struct HeldLock {
  const void *lock;
  LockKind kind;
  int slot = -1;  // in the table of held mutexes, or -1
};
thread_local std::vector<HeldLock> t_held;

struct LockOrder {
  std::mutex mu;
  std::map<const void *, std::set<const void *>> before;  // lock -> locks taken while it was held
};
LockOrder &lock_order() {
  static auto *o = new LockOrder;
  return *o;
}

// Whether `to` was taken while `from` (or a lock taken under it) was held.
bool taken_under(LockOrder &o, const void *from, const void *to, std::set<const void *> &seen) {
  auto it = o.before.find(from);
  if (it == o.before.end()) return false;
  for (const void *next : it->second) {
    if (next == to) return true;
    if (seen.insert(next).second && taken_under(o, next, to, seen)) return true;
  }
  return false;
}

// Checked before the lock is waited for: an inversion is reported, not hung on.
void note_order(const void *lock) {
  if (!t_held.empty()) {
    LockOrder &o = lock_order();
    std::lock_guard<std::mutex> g(o.mu);
    for (auto &h : t_held) {
      if (h.lock == lock) continue;
      std::set<const void *> seen;
      if (taken_under(o, lock, h.lock, seen)) {
        KeBugCheckEx(0xC4 /* DRIVER_VERIFIER_DETECTED_VIOLATION */, 0x1001, (ULONG_PTR)lock, (ULONG_PTR)h.lock, 0);
      }
      o.before[h.lock].insert(lock);
    }
  }
}

// Returns the released entry's slot in the table of held mutexes.
int note_release(const void *lock, LockKind kind, ULONG code) {
  if (kind == kKernelMutex) {
    // A kernel mutex may be released out of order, and recursively held.
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
      if (it->lock == lock) {
        int slot = it->slot;
        t_held.erase(std::next(it).base());
        return slot;
      }
    }
    KeBugCheckEx(code, (ULONG_PTR)lock, 0x10, 0, 0);
  }
  if (t_held.empty() || t_held.back().lock != lock) {
    KeBugCheckEx(code, (ULONG_PTR)lock, 0x11, t_held.empty() ? 0 : (ULONG_PTR)t_held.back().lock, 0);
  }
  int slot = t_held.back().slot;
  t_held.pop_back();
  return slot;
}

// A lock initialised again is a new lock: what was known of its order goes.
void forget_lock(const void *lock) {
  LockOrder &o = lock_order();
  std::lock_guard<std::mutex> g(o.mu);
  o.before.erase(lock);
  for (auto &kv : o.before) kv.second.erase(lock);
}

// The fast and kernel mutexes that threads hold now: initialising one of
// them is a bug check, as under Driver Verifier (the holder's release would
// find a lock that is no longer its own, and a waiter may never wake).
// Relaxed atomics: the table orders nothing between threads, so that
// ThreadSanitizer sees only the synchronisation of the code under test. A
// mutex taken while the table is full goes unchecked.
constexpr size_t kHeldMutexSlots = 1024;
std::atomic<const void *> g_held_mutexes[kHeldMutexSlots];

int note_mutex_taken(const void *m) {
  size_t first = (uintptr_t(m) >> 4) % kHeldMutexSlots;
  for (size_t i = 0; i < kHeldMutexSlots; ++i) {
    size_t n = (first + i) % kHeldMutexSlots;
    const void *empty = nullptr;
    if (g_held_mutexes[n].compare_exchange_strong(empty, m, std::memory_order_relaxed)) return int(n);
  }
  return -1;
}

// Before the mutex is free again: an initialisation right after the release is no fault.
void note_mutex_dropped(int slot) {
  if (slot >= 0) g_held_mutexes[slot].store(nullptr, std::memory_order_relaxed);
}

void refuse_if_held(const void *m) {
  for (auto &slot : g_held_mutexes) {
    if (slot.load(std::memory_order_relaxed) == m) {
      KeBugCheckEx(0xC4 /* DRIVER_VERIFIER_DETECTED_VIOLATION */, 0x1005, (ULONG_PTR)m, 0, 0);
    }
  }
}

// A test's hook, set and cleared while driver threads may run it.
template <class... Args>
struct Hook {
  std::atomic<bool> set{false};
  std::mutex mu;
  std::shared_ptr<std::function<void(Args...)>> fn;

  void assign(std::function<void(Args...)> hook) {
    std::lock_guard<std::mutex> g(mu);
    fn = hook ? std::make_shared<std::function<void(Args...)>>(std::move(hook)) : nullptr;
    set.store(fn != nullptr, std::memory_order_relaxed);
  }
  void run(Args... args) {
    if (!set.load(std::memory_order_relaxed)) return;
    std::shared_ptr<std::function<void(Args...)>> f;
    {
      std::lock_guard<std::mutex> g(mu);
      f = fn;
    }
    if (f) (*f)(args...);
  }
};
using LockHook = Hook<const void *>;
// Where a hook runs: on a thread that has just taken a lock, or that is
// about to try.
enum HookPoint { kLockTaken, kLockApproached };
LockHook &lock_hook(HookPoint at = kLockTaken) {
  static auto *h = new LockHook[2];
  return h[at];
}

void run_lock_hook(const void *lock, HookPoint at = kLockTaken) { lock_hook(at).run(lock); }

Hook<> &barrier_hook() {
  static auto *h = new Hook<>;
  return *h;
}

// Locks (spin locks, fast and kernel mutexes) that a thread is waiting for,
// with their number of waiters; only a contended acquisition comes here.
struct AwaitedLocks {
  std::mutex mu;
  std::map<const void *, int> waiters;
};
AwaitedLocks &awaited_locks() {
  static auto *a = new AwaitedLocks;
  return *a;
}

void note_waiting(const void *lock, int change) {
  AwaitedLocks &a = awaited_locks();
  std::lock_guard<std::mutex> g(a.mu);
  if ((a.waiters[lock] += change) <= 0) a.waiters.erase(lock);
}

bool awaited(const void *lock) {
  AwaitedLocks &a = awaited_locks();
  std::lock_guard<std::mutex> g(a.mu);
  return a.waiters.count(lock) != 0;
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

bool spin_lock_awaited(PKSPIN_LOCK l) { return awaited(l); }

bool fast_mutex_awaited(PFAST_MUTEX m) { return awaited(m); }

bool kernel_mutex_awaited(PRKMUTEX m) { return awaited(m); }

void set_lock_hook(std::function<void(const void *lock)> hook) { lock_hook(kLockTaken).assign(std::move(hook)); }

void set_lock_approach_hook(std::function<void(const void *lock)> hook) {
  lock_hook(kLockApproached).assign(std::move(hook));
}

void set_barrier_hook(std::function<void()> hook) { barrier_hook().assign(std::move(hook)); }

namespace {
struct Clients {
  std::mutex mu;
  std::multimap<DWORD, ClientContext *> by_pid;
};
Clients &clients() {
  static auto *c = new Clients;
  return *c;
}
}  // namespace

void register_client(ClientContext *c) {
  std::lock_guard<std::mutex> g(clients().mu);
  clients().by_pid.emplace(c->pid(), c);
}

void unregister_client(ClientContext *c) {
  std::lock_guard<std::mutex> g(clients().mu);
  auto range = clients().by_pid.equal_range(c->pid());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == c) {
      clients().by_pid.erase(it);
      return;
    }
  }
}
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
  forget_lock(l);
  __atomic_store_n(&l->held, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
}

static void take_spin_lock(PKSPIN_LOCK l) {
  run_lock_hook(l, kLockApproached);
  LONG me = thread_tag();
  if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) != me) note_order(l);
  int round = 0;
  for (; __atomic_exchange_n(&l->held, 1, __ATOMIC_ACQUIRE) != 0; ++round) {
    if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me) {
      KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)l, 0, 0, 0);
    }
    if (round == 0) note_waiting(l, 1);
    pause_briefly(round);
  }
  if (round > 0) note_waiting(l, -1);
  __atomic_store_n(&l->owner, me, __ATOMIC_RELAXED);
  t_held.push_back({l, kSpinLock});
  run_lock_hook(l);
}

static void drop_spin_lock(PKSPIN_LOCK l) {
  if (!l || __atomic_load_n(&l->owner, __ATOMIC_RELAXED) != thread_tag()) {
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)l, 0, 0, 0);
  }
  note_release(l, kSpinLock, SPIN_LOCK_NOT_OWNED);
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
  refuse_if_held(m);
  forget_lock(m);
  __atomic_store_n(&m->held, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&m->owner, 0, __ATOMIC_RELAXED);
  m->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX m) {
  require_irql_at_most(APC_LEVEL, 0xFA1);
  run_lock_hook(m, kLockApproached);
  LONG me = thread_tag();
  KIRQL old = t_irql;
  if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != me) note_order(m);
  int round = 0;
  for (; __atomic_exchange_n(&m->held, 1, __ATOMIC_ACQUIRE) != 0; ++round) {
    // A fast mutex is not recursive: its owner waiting on it would hang.
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == me) {
      KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)m, 1, 0, 0);
    }
    if (round == 0) note_waiting(m, 1);
    pause_briefly(round);
  }
  if (round > 0) note_waiting(m, -1);
  __atomic_store_n(&m->owner, me, __ATOMIC_RELAXED);
  t_held.push_back({m, kFastMutex, note_mutex_taken(m)});
  m->OldIrql = old;
  t_irql = APC_LEVEL;
  run_lock_hook(m);
}

void ExReleaseFastMutex(PFAST_MUTEX m) {
  if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != thread_tag()) {
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)m, 1, 0, 0);
  }
  // Its holder runs at APC level until the release; anything else means a
  // spin lock taken under it is still held, or the level was changed.
  if (t_irql != APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, APC_LEVEL, 0xFA2, 0);
  note_mutex_dropped(note_release(m, kFastMutex, SPIN_LOCK_NOT_OWNED));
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
  refuse_if_held(m);
  forget_lock(m);
  std::lock_guard<std::mutex> g(event_mu());
  m->type = SIM_KMUTEX_TYPE;
  m->signaled = 1;
  __atomic_store_n(&m->owner, 0, __ATOMIC_RELAXED);
  m->depth = 0;
}

LONG KeReleaseMutex(PRKMUTEX m, BOOLEAN) {
  require_irql_at_most(DISPATCH_LEVEL, 0x3E1);
  std::lock_guard<std::mutex> g(event_mu());
  if (m->type != SIM_KMUTEX_TYPE || m->signaled || m->owner != thread_tag()) {
    KeBugCheckEx(MUTEX_NOT_OWNED_BUGCHECK, (ULONG_PTR)m, (ULONG_PTR)m->owner, 0, 0);
  }
  LONG prev = m->depth;
  note_mutex_dropped(note_release(m, kKernelMutex, MUTEX_NOT_OWNED_BUGCHECK));
  if (--m->depth == 0) {
    __atomic_store_n(&m->owner, 0, __ATOMIC_RELAXED);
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
  if (e->type == SIM_KMUTEX_TYPE && __atomic_load_n(&static_cast<PRKMUTEX>(object)->owner, __ATOMIC_RELAXED) != thread_tag()) {
    run_lock_hook(object, kLockApproached);
    note_order(object);
  }
  std::unique_lock<std::mutex> g(event_mu());
  if (e->type == SIM_KMUTEX_TYPE) {
    auto *m = static_cast<PRKMUTEX>(object);
    // The owner takes its mutex again at once: a kernel mutex is recursive.
    if (!m->signaled && m->owner == thread_tag()) {
      ++m->depth;
      t_held.push_back({m, kKernelMutex, -1});
      return STATUS_SUCCESS;
    }
  }
  // A mutex's waiters are counted while they wait (the count's lock is taken
  // inside event_mu, never around it).
  NTSTATUS ended = STATUS_SUCCESS;
  bool counted = false;
  for (;;) {
    if (e->signaled) break;
    if (client && client->alerted()) {
      ended = STATUS_ALERTED;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ended = STATUS_TIMEOUT;
      break;
    }
    if (e->type == SIM_KMUTEX_TYPE && !counted) {
      counted = true;
      note_waiting(object, 1);
    }
    // An alertable wait looks at its client now and then.
    auto until = client ? std::min(deadline, now + std::chrono::milliseconds(20)) : deadline;
    if (until == std::chrono::steady_clock::time_point::max()) event_cv().wait(g);
    else event_cv().wait_until(g, until);
  }
  if (counted) note_waiting(object, -1);
  if (ended != STATUS_SUCCESS) return ended;
  if (e->type == SIM_KMUTEX_TYPE) {
    auto *m = static_cast<PRKMUTEX>(object);
    m->signaled = 0;
    __atomic_store_n(&m->owner, thread_tag(), __ATOMIC_RELAXED);
    m->depth = 1;
    t_held.push_back({m, kKernelMutex, note_mutex_taken(m)});
    g.unlock();
    run_lock_hook(m);
  } else if (e->type == SynchronizationEvent) {
    e->signaled = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE mode,
                                  BOOLEAN alertable, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks) {
  require_irql_at_most((timeout && timeout->QuadPart == 0) ? DISPATCH_LEVEL : APC_LEVEL, 0xA18);
  if (count == 0 || (count > THREAD_WAIT_OBJECTS && !blocks)) {
    KeBugCheckEx(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, (ULONG_PTR)blocks, 0, 0);
  }
  std::vector<PRKEVENT> events(count);
  for (ULONG i = 0; i < count; ++i) {
    events[i] = static_cast<PRKEVENT>(objects[i]);
    // Mutexes are waited for one at a time here: their owner and order are kept by the single wait.
    if (events[i]->type == SIM_KMUTEX_TYPE)
      KeBugCheckEx(0xC4 /* DRIVER_VERIFIER_DETECTED_VIOLATION */, 0x1010, i, 0, 0);
  }
  ClientContext *client = (mode == UserMode && alertable) ? t_client : nullptr;
  auto deadline = timeout ? deadline_for(timeout->QuadPart) : std::chrono::steady_clock::time_point::max();
  std::unique_lock<std::mutex> g(event_mu());
  for (;;) {
    // WaitAny is satisfied by the first signalled object in array order, and
    // changes only that object's state; WaitAll by all of them at once.
    ULONG first = count;
    bool all = true;
    for (ULONG i = 0; i < count; ++i) {
      if (events[i]->signaled) {
        if (first == count) first = i;
      } else {
        all = false;
      }
    }
    if (type == WaitAny && first != count) {
      if (events[first]->type == SynchronizationEvent) events[first]->signaled = 0;
      return STATUS_WAIT_0 + NTSTATUS(first);
    }
    if (type == WaitAll && all) {
      for (PRKEVENT e : events) {
        if (e->type == SynchronizationEvent) e->signaled = 0;
      }
      return STATUS_WAIT_0;
    }
    if (client && client->alerted()) return STATUS_ALERTED;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return STATUS_TIMEOUT;
    auto until = client ? std::min(deadline, now + std::chrono::milliseconds(20)) : deadline;
    if (until == std::chrono::steady_clock::time_point::max()) event_cv().wait(g);
    else event_cv().wait_until(g, until);
  }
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
  barrier_hook().run();
  static LONG word;
  __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}

HANDLE PsGetCurrentProcessId(void) {
  DWORD pid = t_client ? t_client->pid() : DWORD(getpid());
  return (HANDLE)(ULONG_PTR)pid;
}

HANDLE PsGetCurrentThreadId(void) { return (HANDLE)(ULONG_PTR)thread_tag(); }

NTSTATUS PsLookupProcessByProcessId(HANDLE pid, PEPROCESS *process) {
  std::lock_guard<std::mutex> g(clients().mu);
  auto it = clients().by_pid.find(DWORD(ULONG_PTR(pid)));
  if (it == clients().by_pid.end()) return STATUS_INVALID_PARAMETER;
  *process = reinterpret_cast<PEPROCESS>(it->second);
  return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID) {}

void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE state) {
  require_irql_at_most(APC_LEVEL, 0xA77);
  state->SavedProcess = t_client;
  t_client = reinterpret_cast<ClientContext *>(process);
}

void KeUnstackDetachProcess(PRKAPC_STATE state) { t_client = static_cast<ClientContext *>(state->SavedProcess); }

}  // extern "C"
