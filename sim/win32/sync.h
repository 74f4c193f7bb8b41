// Waitable objects of the sim. State changes happen under sync_mutex() and
// are announced with sync_changed(); objects shared with other processes set
// needs_poll() so that waiters look again every few milliseconds.
#pragma once
#include <condition_variable>

#include "sim/core/sim_core.h"

namespace sim {

std::mutex &sync_mutex();
void sync_changed();  // call with sync_mutex() held
// Sleeps until the next sync_changed(); `lk` holds sync_mutex(). Test the
// awaited state again after it returns.
void sync_wait(std::unique_lock<std::mutex> &lk);

struct Waitable : Object {
  // Under sync_mutex(): take the object if it is signalled (an auto-reset
  // event resets, a mutex gets owned, a semaphore counts down).
  virtual bool try_acquire(DWORD tid) = 0;
  // Undo a try_acquire of a wait-all that could not complete.
  virtual void undo_acquire(DWORD tid) { (void)tid; }
  virtual bool needs_poll() { return false; }
  virtual bool abandoned_on_acquire() { return false; }
  // The fault point that a wait on this object passes first ("thread.wait"
  // for a thread), or null.
  virtual const char *wait_point() const { return nullptr; }
};

// Event whose state a waiter can read; used by threads and by I/O completion.
struct EventObject : Waitable {
  bool manual = true;
  bool signaled = false;
  bool try_acquire(DWORD) override;
  void undo_acquire(DWORD) override;
  void set();  // takes sync_mutex() itself
  void reset();
};

}  // namespace sim
