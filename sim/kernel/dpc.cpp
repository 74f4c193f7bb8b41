// One DPC thread per VM: queued DPCs run in order at dispatch level; a DPC
// that is queued already is not queued again, so events coalesce.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

// A single queue shared by every caller through dpcs(). The mutex mu guards all the fields.
// running counts routines that are executing now, so a flush also waits for those. The thread is
// started by the first insert.
struct DpcQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PRKDPC> queue;
  int running = 0;
  bool started = false;
  bool stop = false;
  std::thread thread;
};
// The queue is allocated once and never freed, so it stays usable while static objects are
// destroyed.
DpcQueue &dpcs() {
  static auto *q = new DpcQueue;
  return *q;
}

// The routine and its arguments are copied and Inserted is cleared under the lock. This lets the
// DPC be queued again, with new arguments, while its routine runs, even from inside that routine.
void dpc_thread() {
  DpcQueue &q = dpcs();
  std::unique_lock<std::mutex> g(q.mu);
  for (;;) {
    q.cv.wait(g, [&] { return q.stop || !q.queue.empty(); });
    if (q.stop) return;
    PRKDPC d = q.queue.front();
    q.queue.pop_front();
    PKDEFERRED_ROUTINE routine = d->DeferredRoutine;
    PVOID ctx = d->DeferredContext, a1 = d->SystemArgument1, a2 = d->SystemArgument2;
    __atomic_store_n(&d->Inserted, 0, __ATOMIC_SEQ_CST);
    ++q.running;
    g.unlock();
    // The lock is released while the routine runs, so the routine may queue, remove or insert DPCs
    // without deadlocking.
    run_at_dispatch([&] { routine(d, ctx, a1, a2); });
    g.lock();
    --q.running;
    // This wakes KeFlushQueuedDpcs, which waits for running to fall to zero.
    q.cv.notify_all();
  }
}

}  // namespace

void stop_dpc_thread() {
  DpcQueue &q = dpcs();
  {
    std::lock_guard<std::mutex> g(q.mu);
    if (!q.started) return;
    q.stop = true;
    q.cv.notify_all();
  }
  // The join happens outside the lock because the thread needs mu in order to see stop and return.
  // Clearing started afterwards lets the next insert start a new thread.
  q.thread.join();
  std::lock_guard<std::mutex> g(q.mu);
  q.started = false;
  q.stop = false;
  q.queue.clear();
}

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

void KeInitializeDpc(PRKDPC d, PKDEFERRED_ROUTINE routine, PVOID ctx) {
  d->DeferredRoutine = routine;
  d->DeferredContext = ctx;
  d->SystemArgument1 = d->SystemArgument2 = nullptr;
  d->Inserted = 0;
  d->Importance = MediumImportance;
}

void KeSetImportanceDpc(PRKDPC d, KDPC_IMPORTANCE importance) { d->Importance = importance; }

// A DPC that is already queued returns FALSE and keeps its earlier arguments. HighImportance jumps
// ahead of everything queued, and all other DPCs run first in, first out.
BOOLEAN KeInsertQueueDpc(PRKDPC d, PVOID a1, PVOID a2) {
  if (KeGetCurrentIrql() > HIGH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0xD1, 0);
  DpcQueue &q = dpcs();
  std::lock_guard<std::mutex> g(q.mu);
  if (__atomic_load_n(&d->Inserted, __ATOMIC_SEQ_CST)) return FALSE;
  d->Inserted = 1;
  d->SystemArgument1 = a1;
  d->SystemArgument2 = a2;
  if (d->Importance == HighImportance) q.queue.push_front(d);
  else q.queue.push_back(d);
  if (!q.started) {
    q.started = true;
    q.thread = std::thread(dpc_thread);
  }
  q.cv.notify_all();
  return TRUE;
}

// This finds only a DPC still waiting in the queue. Once the thread has taken it, this returns
// FALSE even while its routine runs.
BOOLEAN KeRemoveQueueDpc(PRKDPC d) {
  DpcQueue &q = dpcs();
  std::lock_guard<std::mutex> g(q.mu);
  for (auto it = q.queue.begin(); it != q.queue.end(); ++it) {
    if (*it == d) {
      q.queue.erase(it);
      d->Inserted = 0;
      return TRUE;
    }
  }
  return FALSE;
}

void KeFlushQueuedDpcs(void) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0xF1, 0);
  DpcQueue &q = dpcs();
  std::unique_lock<std::mutex> g(q.mu);
  // DPCs queued during the wait, including those queued by running routines, are waited for too.
  q.cv.wait(g, [&] { return q.queue.empty() && q.running == 0; });
}

}  // extern "C"
