// A connection that several threads use for requests: each exchange (a
// request and the read of its reply) runs under the connection's lock, so no
// thread reads another's reply. Never share a connection that waits for events.
#pragma once
#include "xenstore/xenbus.h"

struct xenbus_shared {
  xenbus_handle h;
  CRITICAL_SECTION lock;
  // Tick count (with its lowest bit set) at which the lock's holder took it;
  // 0 while nobody holds it. Lets a watchdog see an exchange the store never answers.
  volatile LONG held_since;
};

void xb_shared_init(xenbus_shared *c, xenbus_handle h);
// Closes the handle and deletes the lock.
void xb_shared_close(xenbus_shared *c);
// 1 with *ms set to how long the lock has been held; 0 when it is free.
int xb_shared_held_for(xenbus_shared *c, DWORD *ms);

// Holds the connection's lock for one exchange.
class XbExchangeLock {
 public:
  explicit XbExchangeLock(xenbus_shared &c) : c_(c) {
    EnterCriticalSection(&c_.lock);
    InterlockedExchange(&c_.held_since, static_cast<LONG>(GetTickCount() | 1));
  }
  ~XbExchangeLock() {
    InterlockedExchange(&c_.held_since, 0);
    LeaveCriticalSection(&c_.lock);
  }
  XbExchangeLock(const XbExchangeLock &) = delete;
  XbExchangeLock &operator=(const XbExchangeLock &) = delete;

 private:
  xenbus_shared &c_;
};
