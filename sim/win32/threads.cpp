// Threads: CreateThread and _beginthreadex over pthreads; a thread handle is
// signalled when the thread ends, by return or by ExitThread.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <windows.h>

#include "sync.h"

namespace sim {
namespace {

// Handle object of one thread, read and written only under sync_mutex(). try_acquire reports done
// and never clears it, so every waiter, now or later, sees an ended thread as signalled.
struct ThreadObject : Waitable {
  DWORD tid = 0;
  bool done = false;
  DWORD exit_code = STILL_ACTIVE;
  bool started = false;
  // False only from a CREATE_SUSPENDED CreateThread until ResumeThread; trampoline blocks on it
  // before running proc.
  bool resumed = true;
  bool try_acquire(DWORD) override { return done; }
  const char *wait_point() const override { return "thread.wait"; }
};

// Heap block handed to the new thread. trampoline takes ownership at once, and CreateThread
// deletes it only when pthread_create fails.
struct Start {
  LPTHREAD_START_ROUTINE proc;
  void *arg;
  std::shared_ptr<ThreadObject> obj;
};

// Marks the thread ended, also when ExitThread unwinds it.
struct EndMark {
  std::shared_ptr<ThreadObject> obj;
  DWORD code = 0;
  ~EndMark() {
    std::lock_guard<std::mutex> g(sync_mutex());
    obj->done = true;
    obj->exit_code = code;
    sync_changed();
  }
};

// Points at the EndMark on this thread's trampoline stack, so ExitThread can store its code before
// unwinding. It stays null on threads not started here, where ExitThread records no code.
thread_local EndMark *t_end = nullptr;

void *trampoline(void *p) {
  std::unique_ptr<Start> s(static_cast<Start *>(p));
  // Built first so that its destructor marks the thread done on every way out, by return or by
  // pthread_exit. It is destroyed before s, and the handle table keeps obj alive.
  EndMark end{s->obj};
  t_end = &end;
  {
    std::unique_lock<std::mutex> lk(sync_mutex());
    // tid is written before started is set, so CreateThread reads a valid id once its wait ends.
    s->obj->tid = static_cast<DWORD>(syscall(SYS_gettid));
    s->obj->started = true;
    sync_changed();
  }
  // CREATE_SUSPENDED: wait for ResumeThread.
  {
    std::unique_lock<std::mutex> lk(sync_mutex());
    while (!s->obj->resumed) sync_wait(lk);
  }
  // Only a normal return stores proc's result here. ExitThread stores its own code through t_end
  // instead.
  end.code = s->proc(s->arg);
  return nullptr;
}

}  // namespace
}  // namespace sim

using namespace sim;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE proc, LPVOID arg, DWORD flags,
                           LPDWORD tid) {
  auto obj = std::make_shared<ThreadObject>();
  obj->resumed = !(flags & CREATE_SUSPENDED);
  auto *s = new Start{proc, arg, obj};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nothing ever joins the thread; waiters see its end through EndMark setting done.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    set_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The caller may want the id at once: wait for the thread to report it.
  {
    // Blocks the creator until trampoline has run its first step, even for a suspended thread.
    std::unique_lock<std::mutex> lk(sync_mutex());
    while (!obj->started) sync_wait(lk);
  }
  if (tid) *tid = obj->tid;
  return add_handle(obj);
}

DWORD WINAPI ResumeThread(HANDLE h) {
  auto t = get<ThreadObject>(h);
  if (!t) {
    set_error(ERROR_INVALID_HANDLE);
    return DWORD(-1);
  }
  std::lock_guard<std::mutex> g(sync_mutex());
  // Suspend counts here are only 0 or 1: the first resume of a suspended thread returns 1, and
  // every later call returns 0.
  DWORD prev = t->resumed ? 0 : 1;
  t->resumed = true;
  sync_changed();
  return prev;
}

void WINAPI ExitThread(DWORD code) {
  if (t_end) t_end->code = code;
  pthread_exit(nullptr);
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto t = get<ThreadObject>(h);
  if (!t) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(sync_mutex());
  *code = t->done ? t->exit_code : STILL_ACTIVE;
  return TRUE;
}

uintptr_t _beginthreadex(void *, unsigned, unsigned (*start)(void *), void *arg, unsigned flags, unsigned *thrdaddr) {
  DWORD tid = 0;
  // flags pass straight through, so CREATE_SUSPENDED works as for CreateThread. On failure the
  // null handle comes back as 0 and thrdaddr gets 0.
  HANDLE h = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start), arg, flags, &tid);
  if (thrdaddr) *thrdaddr = tid;
  return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned code) { ExitThread(code); }

}  // extern "C"
