// Framework timers: each runs its callback on a thread of its own at
// dispatch level, on the machine clock; callbacks of one timer never overlap.
#include "sim/kernel/wdf_internal.h"

namespace sim::kernel {

// Called with mu held: timers are started from several threads.
void Timer::start_thread(WDFTIMER self) {
  if (thread.joinable() || quit) return;
  thread = std::thread([this, self] {
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      if (quit) return;
      if (!armed) {
        cv.wait(g);
        continue;
      }
      if (std::chrono::steady_clock::now() < due) {
        cv.wait_until(g, due);
        continue;
      }
      armed = false;
      running = true;
      callback_thread = std::this_thread::get_id();
      uint64_t gen = generation;
      auto was_due = due;
      g.unlock();
      run_at_dispatch([&] { config.EvtTimerFunc(self); });
      g.lock();
      running = false;
      callback_thread = std::thread::id();
      // A periodic timer comes round again unless it was started or stopped meanwhile.
      if (config.Period && gen == generation) {
        auto period = std::chrono::nanoseconds(real_ns_for(config.Period));
        due = was_due + period;
        auto now = std::chrono::steady_clock::now();
        if (due < now) due = now + period;
        armed = true;
      }
      cv.notify_all();
    }
  });
}

void Timer::shutdown() {
  {
    std::lock_guard<std::mutex> g(mu);
    quit = true;
    armed = false;
    cv.notify_all();
  }
  if (thread.joinable()) thread.join();
}

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attrs, WDFTIMER *out) {
  if (sim::fault("wdf.timer_create")) return STATUS_INSUFFICIENT_RESOURCES;
  auto *t = new Timer;
  t->set_context(attrs);
  t->config = *config;
  t->parent = attrs ? attrs->ParentObject : nullptr;
  if (Device *d = as<Device>(t->parent)) d->timers.push_back(t);
  *out = handle_of<WDFTIMER>(t);
  return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER h, LONGLONG due) {
  Timer *t = as<Timer>(h);
  std::lock_guard<std::mutex> g(t->mu);
  t->start_thread(h);
  BOOLEAN was = t->armed;
  t->armed = true;
  t->due = deadline_for(due);
  ++t->generation;
  t->cv.notify_all();
  return was;
}

BOOLEAN WdfTimerStop(WDFTIMER h, BOOLEAN wait) {
  Timer *t = as<Timer>(h);
  std::unique_lock<std::mutex> g(t->mu);
  BOOLEAN was = t->armed;
  t->armed = false;
  ++t->generation;
  if (wait) {
    // Waiting needs passive level, and a callback cannot wait for itself.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || t->callback_thread == std::this_thread::get_id()) {
      KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), PASSIVE_LEVEL, 0x7E1, 0);
    }
    t->cv.wait(g, [&] { return !t->running; });
  }
  return was;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER h) { return as<Timer>(h)->parent; }

}  // extern "C"
