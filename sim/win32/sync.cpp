// Events, mutexes, semaphores, critical sections, waits and Sleep. Named
// mutexes and events are shared by the processes of one machine: a mutex
// through a lock file, an event through a shared word in a mapped file.
#include "sync.h"
#include "sim/win32/sim_win32.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <windows.h>

namespace sim {

// The one process-wide lock over every waitable's state. wait_objects calls try_acquire and
// undo_acquire with it held, and set, release and post take it too.
std::mutex &sync_mutex() {
  static std::mutex m;
  return m;
}

// Allocated and never deleted, so it outlives static destructors.
static std::condition_variable &sync_cv() {
  static auto *cv = new std::condition_variable();
  return *cv;
}

// Wakes every waiter; each one rechecks its own objects under sync_mutex.
void sync_changed() { sync_cv().notify_all(); }

void sync_wait(std::unique_lock<std::mutex> &lk) { sync_cv().wait(lk); }

// For an auto-reset event, a successful acquire consumes the signal, so only one waiter wins each
// set.
bool EventObject::try_acquire(DWORD) {
  if (!signaled) return false;
  if (!manual) signaled = false;
  return true;
}
// Puts back an auto-reset signal taken by a wait-all that then backed out.
void EventObject::undo_acquire(DWORD) {
  if (!manual) signaled = true;
}
void EventObject::set() {
  std::lock_guard<std::mutex> g(sync_mutex());
  signaled = true;
  sync_changed();
}
// No notify is needed, since no wait completes on a reset.
void EventObject::reset() {
  std::lock_guard<std::mutex> g(sync_mutex());
  signaled = false;
}

namespace {

// The name is lowercased so that names match case-insensitively, and slashes become '_' so that it
// stays one file name. Example: kind "mutex", name Global\Foo gives objects/mutex-global_foo.
std::string object_file(const std::string &kind, const std::string &name) {
  std::string dir = machine_dir() + "/objects";
  mkdir(dir.c_str(), 0755);
  std::string safe;
  for (char c : lower(name)) safe.push_back((c == '/' || c == '\\') ? '_' : c);
  return dir + "/" + kind + "-" + safe;
}

// Which processes hold a named object: a marker file per process.
std::string holders_dir(const std::string &kind, const std::string &name) {
  return object_file(kind, name) + ".holders";
}

// A marker counts when its pid is this process or kill(pid, 0) succeeds, so markers left by ended
// processes are ignored but not removed. "." and ".." parse to 0 and are skipped.
bool held_anywhere(const std::string &kind, const std::string &name) {
  DIR *dir = opendir(holders_dir(kind, name).c_str());
  if (!dir) return false;
  bool alive = false;
  while (dirent *e = readdir(dir)) {
    int pid = atoi(e->d_name);
    if (pid > 0 && (pid == getpid() || kill(pid, 0) == 0)) {
      alive = true;
      break;
    }
  }
  closedir(dir);
  return alive;
}

// Base of named objects: marks this process as a holder while it has handles.
struct Named {
  std::string kind, name;
  void hold() {
    std::string d = holders_dir(kind, name);
    mkdir(d.c_str(), 0755);
    // An empty marker file named by this process's pid; a failed create is ignored.
    int fd = open((d + "/" + std::to_string(getpid())).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  void unhold() {
    // Unnamed objects have an empty name and no marker.
    if (!name.empty()) unlink((holders_dir(kind, name) + "/" + std::to_string(getpid())).c_str());
  }
};

// An event whose state sits in a file mapped by every process that opens it. Word 0 is the signal
// and word 1 the manual flag.
struct SharedEvent : Waitable, Named {
  bool manual = true;
  int *word = nullptr;
  ~SharedEvent() override {
    if (word) munmap(word, sizeof(int));
  }
  void on_close() override { unhold(); }
  // A manual event is only read. An auto-reset event swaps 1 for 0 atomically, so only one waiter
  // across all processes takes the signal.
  bool try_acquire(DWORD) override {
    if (manual) return __atomic_load_n(word, __ATOMIC_SEQ_CST) != 0;
    int one = 1;
    return __atomic_compare_exchange_n(word, &one, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  void undo_acquire(DWORD) override {
    if (!manual) __atomic_store_n(word, 1, __ATOMIC_SEQ_CST);
  }
  // A set from another process does not notify this process's condition variable, so waits on this
  // event poll.
  bool needs_poll() override { return true; }
};

// owner is a thread id, with 0 meaning unowned. A named mutex also takes an exclusive flock on its
// lock file, so threads of other processes fail to acquire it while it is held.
struct MutexObject : Waitable, Named {
  DWORD owner = 0;
  int recursion = 0;
  int lock_fd = -1;  // named: flock held while a thread of this process owns it
  ~MutexObject() override {
    if (lock_fd >= 0) close(lock_fd);
  }
  void on_close() override { unhold(); }
  bool try_acquire(DWORD tid) override {
    if (owner == tid) {
      ++recursion;
      return true;
    }
    if (owner != 0) return false;
    // Non-blocking: if another process holds the lock, this try fails and the wait keeps polling.
    if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
    owner = tid;
    recursion = 1;
    return true;
  }
  // Backing out of a wait-all drops the one level this acquire added, whether it was a first or a
  // recursive acquire.
  void undo_acquire(DWORD tid) override { release(tid); }
  bool release(DWORD tid) {
    if (owner != tid) return false;
    // The file lock is dropped only when the last recursive level is released.
    if (--recursion == 0) {
      owner = 0;
      if (lock_fd >= 0) flock(lock_fd, LOCK_UN);
    }
    return true;
  }
  // An unnamed mutex is released only within this process, and that release notifies, so no
  // polling is needed.
  bool needs_poll() override { return lock_fd >= 0; }
};

struct SemaphoreObject : Waitable {
  LONG count = 0;
  // Upper bound that ReleaseSemaphore checks.
  LONG max = 1;
  bool try_acquire(DWORD) override {
    if (count <= 0) return false;
    --count;
    return true;
  }
  void undo_acquire(DWORD) override { ++count; }
};

// Named objects of this process, so that handles of one name share an object.
std::mutex g_named_mu;
// Holds weak pointers, so the map keeps no object alive; an expired entry makes open_named build a
// new object. Allocated and never deleted.
std::map<std::string, std::weak_ptr<Object>> &g_named = *new std::map<std::string, std::weak_ptr<Object>>();

// The kind is part of the key, so a mutex and an event of the same name are separate objects.
std::string named_key(const char *kind, const std::string &name) { return std::string(kind) + ":" + lower(name); }

// Opens or creates the named object `name` of `kind`; `make` builds a new one.
// Sets ERROR_ALREADY_EXISTS when it existed anywhere on the machine.
template <class T, class Make>
HANDLE open_named(const char *kind, const std::string &name, bool create, Make make) {
  // An object is found in this process through g_named, or counted as existing when another live
  // process holds the name. Opening a name that does not exist gives ERROR_FILE_NOT_FOUND.
  // `make(existed)` lets only a creator set the shared state, and the last error is set after the
  // handle is made.
  std::lock_guard<std::mutex> g(g_named_mu);
  std::string key = named_key(kind, name);
  auto it = g_named.find(key);
  std::shared_ptr<Object> obj = it == g_named.end() ? nullptr : it->second.lock();
  bool existed = obj != nullptr || held_anywhere(kind, name);
  if (!existed && !create) {
    set_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!obj) {
    auto t = make(existed);
    if (!t) return nullptr;
    t->kind = kind;
    t->name = name;
    t->hold();
    obj = t;
    g_named[key] = obj;
  }
  HANDLE h = add_handle(obj);
  set_error(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE create_event(BOOL manual, BOOL initial, const std::string *name, bool create) {
  if (!name) {
    // An unnamed event lives only in this process, as an EventObject.
    auto e = std::make_shared<EventObject>();
    e->manual = manual;
    e->signaled = initial;
    set_error(ERROR_SUCCESS);
    return add_handle(e);
  }
  return open_named<SharedEvent>("event", *name, create, [&](bool existed) {
    auto e = std::make_shared<SharedEvent>();
    std::string path = object_file("event", *name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::shared_ptr<SharedEvent>();
    // Sized for two ints: the signal and the manual flag.
    if (ftruncate(fd, 2 * sizeof(int)) != 0) {
      close(fd);
      return std::shared_ptr<SharedEvent>();
    }
    void *m = mmap(nullptr, sizeof(int) * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (m == MAP_FAILED) return std::shared_ptr<SharedEvent>();
    e->word = static_cast<int *>(m);
    // The second word keeps the kind chosen by the creator.
    if (!existed) {
      // Only a creator writes the initial state; an opener keeps whatever state the event already
      // has.
      __atomic_store_n(e->word, initial ? 1 : 0, __ATOMIC_SEQ_CST);
      __atomic_store_n(e->word + 1, manual ? 1 : 0, __ATOMIC_SEQ_CST);
    }
    // Read back so that an opener asking for another kind gets the creator's kind.
    e->manual = __atomic_load_n(e->word + 1, __ATOMIC_SEQ_CST) != 0;
    return e;
  });
}

// Initial ownership is taken by waiting on the new handle, with the last error saved and restored
// around the wait so that ERROR_ALREADY_EXISTS survives. If another process holds the named mutex,
// this wait blocks until it is free.
HANDLE create_mutex(BOOL initial_owner, const std::string *name, bool create) {
  HANDLE h;
  if (!name) {
    auto m = std::make_shared<MutexObject>();
    h = add_handle(m);
    set_error(ERROR_SUCCESS);
  } else {
    h = open_named<MutexObject>("mutex", *name, create, [&](bool) {
      auto m = std::make_shared<MutexObject>();
      // If the lock file cannot be opened, lock_fd stays -1 and the mutex is shared only within
      // this process.
      m->lock_fd = open(object_file("mutex", *name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      return m;
    });
  }
  if (h && initial_owner && create) {
    DWORD err = last_error();
    WaitForSingleObject(h, INFINITE);
    set_error(err);
  }
  return h;
}

// Validates every handle before touching any object, then loops under sync_mutex: try the objects,
// then sleep on the condition variable until a notify or the step ends.
DWORD wait_objects(DWORD n, const HANDLE *handles, BOOL all, DWORD ms) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS) {
    set_error(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objs;
  bool poll = false;
  for (DWORD i = 0; i < n; ++i) {
    auto w = get<Waitable>(handles[i]);
    if (!w) {
      set_error(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    poll = poll || w->needs_poll();
    objs.push_back(w);
  }
  // Before the first look, so that a thread held here waits for nothing yet.
  for (auto &w : objs)
    if (const char *point = w->wait_point()) {
      if (auto e = fault(point)) {
        set_error(*e);
        return WAIT_FAILED;
      }
      break;
    }
  DWORD tid = GetCurrentThreadId();
  // Timeouts count in virtual milliseconds; each step converts the virtual time left into real
  // time.
  uint64_t start = virtual_ms();
  std::unique_lock<std::mutex> lk(sync_mutex());
  for (;;) {
    if (all) {
      size_t got = 0;
      while (got < objs.size() && objs[got]->try_acquire(tid)) ++got;
      if (got == objs.size()) return WAIT_OBJECT_0;
      while (got > 0) objs[--got]->undo_acquire(tid);
    } else {
      // Wait-any tries the objects in order, so when several are ready, the lowest index wins.
      for (DWORD i = 0; i < n; ++i)
        if (objs[i]->try_acquire(tid)) return WAIT_OBJECT_0 + i;
    }
    // A zero timeout makes exactly one attempt.
    if (ms == 0) return WAIT_TIMEOUT;
    std::chrono::nanoseconds step = std::chrono::hours(1);
    if (ms != INFINITE) {
      uint64_t now = virtual_ms();
      if (now >= start + ms) return WAIT_TIMEOUT;
      // Example: ms 100, started at 0, now 40 leaves 60 virtual ms, so the step is
      // real_ns_for(60)+1 ns. The +1 keeps the step above zero.
      step = std::chrono::nanoseconds(real_ns_for(start + ms - now) + 1);
    }
    // Polled objects are rechecked at least every 2 ms, since changes made by other processes send
    // no notify here.
    if (poll && step > std::chrono::milliseconds(2)) step = std::chrono::milliseconds(2);
    sync_cv().wait_for(lk, step);
  }
}

}  // namespace
}  // namespace sim

using namespace sim;

extern "C" {

void WINAPI Sleep(DWORD ms) {
  if (ms == INFINITE) {
    // Sleep(INFINITE) never returns.
    for (;;) pause();
  }
  sleep_virtual(ms);
}

// The alertable flag is ignored and the result is 0.
DWORD WINAPI SleepEx(DWORD ms, BOOL) {
  Sleep(ms);
  return 0;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
  DWORD r = wait_objects(1, &h, FALSE, ms);
  // A named mutex whose owner ended without releasing it (fault point
  // "mutex.abandoned"): the waiter owns it all the same.
  if (r == WAIT_OBJECT_0) {
    auto m = get<MutexObject>(h);
    // The fault is applied only after a successful wait on a named mutex, so the caller owns the
    // mutex when it sees WAIT_ABANDONED.
    if (m && !m->name.empty() && fault("mutex.abandoned")) return WAIT_ABANDONED;
  }
  return r;
}

DWORD WINAPI WaitForMultipleObjects(DWORD n, const HANDLE *hs, BOOL all, DWORD ms) {
  return wait_objects(n, hs, all, ms);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCSTR name) {
  std::string n = name ? name : "";
  // A null name makes an unnamed event; any non-null name, even an empty one, takes the named
  // path.
  return create_event(manual, initial, name ? &n : nullptr, true);
}
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
  std::string n = name ? to_utf8(name) : "";
  return create_event(manual, initial, name ? &n : nullptr, true);
}
HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR name) {
  std::string n = name ? name : "";
  // The manual and initial arguments have no effect on an event that exists: an object found in
  // this process is reused, and one held elsewhere reads its kind from the shared word.
  return create_event(TRUE, FALSE, &n, false);
}
HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR name) {
  std::string n = name ? to_utf8(name) : "";
  return create_event(TRUE, FALSE, &n, false);
}

BOOL WINAPI SetEvent(HANDLE h) {
  auto obj = get_object(h);
  if (auto e = std::dynamic_pointer_cast<EventObject>(obj)) {
    e->set();
    return TRUE;
  }
  if (auto s = std::dynamic_pointer_cast<SharedEvent>(obj)) {
    // The word is stored under sync_mutex and this process's waiters are notified; other processes
    // see the change by polling.
    std::lock_guard<std::mutex> g(sync_mutex());
    __atomic_store_n(s->word, 1, __ATOMIC_SEQ_CST);
    sync_changed();
    return TRUE;
  }
  set_error(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
  auto obj = get_object(h);
  if (auto e = std::dynamic_pointer_cast<EventObject>(obj)) {
    e->reset();
    return TRUE;
  }
  if (auto s = std::dynamic_pointer_cast<SharedEvent>(obj)) {
    // Stores 0 without taking the lock or notifying, since no wait completes on a reset.
    __atomic_store_n(s->word, 0, __ATOMIC_SEQ_CST);
    return TRUE;
  }
  set_error(ERROR_INVALID_HANDLE);
  return FALSE;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL owner, LPCSTR name) {
  std::string n = name ? name : "";
  // A named mutex that cannot be created (fault point "mutex.create").
  if (name) {
    // The fault is checked before the record, so a failed create is not recorded.
    if (auto e = fault("mutex.create")) {
      set_error(*e);
      return nullptr;
    }
  }
  if (name)
    append_record("named_objects", {{"kind", "mutex"}, {"op", "create"}, {"name", n},
                                    {"inherit", sa ? sa->bInheritHandle != 0 : false},
                                    {"security", security_attributes_json(sa)}});
  return create_mutex(owner, name ? &n : nullptr, true);
}
// Unlike CreateMutexA, this form checks no fault point and writes no record.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL owner, LPCWSTR name) {
  std::string n = name ? to_utf8(name) : "";
  return create_mutex(owner, name ? &n : nullptr, true);
}
HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
  std::string n = name ? name : "";
  HANDLE h = create_mutex(FALSE, &n, false);
  // Only a successful open is recorded.
  if (h)
    append_record("named_objects",
                  {{"kind", "mutex"}, {"op", "open"}, {"name", n}, {"inherit", inherit != 0}, {"access", access}});
  return h;
}
HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  std::string n = name ? to_utf8(name) : "";
  return create_mutex(FALSE, &n, false);
}

BOOL WINAPI ReleaseMutex(HANDLE h) {
  auto m = get<MutexObject>(h);
  if (!m) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A named mutex's release is a fault point of its own: "mutex.release:<name>".
  if (!m->name.empty())
    if (auto e = fault("mutex.release:" + m->name)) {
      set_error(*e);
      return FALSE;
    }
  std::lock_guard<std::mutex> g(sync_mutex());
  // Only the owning thread can release, one recursion level at a time; the mutex is freed when the
  // count reaches 0.
  if (!m->release(GetCurrentThreadId())) {
    set_error(ERROR_NOT_OWNER);
    return FALSE;
  }
  sync_changed();
  return TRUE;
}

// The name is ignored, so every semaphore is unnamed and local to this process.
HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG max, LPCSTR) {
  if (max <= 0 || initial < 0 || initial > max) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto s = std::make_shared<SemaphoreObject>();
  s->count = initial;
  s->max = max;
  return add_handle(s);
}

BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG n, LPLONG prev) {
  auto s = get<SemaphoreObject>(h);
  if (!s) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(sync_mutex());
  // Example: max 2, count 1, n 2 gives 3 > 2, so the call fails and the count stays 1.
  if (n <= 0 || s->count + n > s->max) {
    set_error(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (prev) *prev = s->count;
  s->count += n;
  sync_changed();
  return TRUE;
}

// Critical sections are recursive mutexes kept outside the structure.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  // Clearing the structure zeroes RecursionCount; the lock itself is a heap-allocated recursive
  // mutex kept in impl.
  memset(cs, 0, sizeof(*cs));
  cs->impl = new std::recursive_mutex();
}
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  static_cast<std::recursive_mutex *>(cs->impl)->lock();
  // Incremented only after the lock is held, so only the owning thread changes RecursionCount.
  ++cs->RecursionCount;
}
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (!static_cast<std::recursive_mutex *>(cs->impl)->try_lock()) return FALSE;
  ++cs->RecursionCount;
  return TRUE;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  // Decremented while the lock is still held, before it is released.
  --cs->RecursionCount;
  static_cast<std::recursive_mutex *>(cs->impl)->unlock();
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  // impl is set to null after the mutex is freed.
  delete static_cast<std::recursive_mutex *>(cs->impl);
  cs->impl = nullptr;
}

}  // extern "C"
