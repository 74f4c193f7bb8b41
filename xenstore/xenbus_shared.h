// A connection that several threads use for requests: each exchange (a
// request and the read of its reply) runs under the connection's lock, so no
// thread reads another's reply. Never share a connection that waits for events.
#pragma once
#include "xenstore/xenbus.h"

struct xenbus_shared {
  xenbus_handle h;
  CRITICAL_SECTION lock;
};

void xb_shared_init(xenbus_shared *c, xenbus_handle h);
// Closes the handle and deletes the lock.
void xb_shared_close(xenbus_shared *c);

// Holds the connection's lock for one exchange.
class XbExchangeLock {
 public:
  explicit XbExchangeLock(xenbus_shared &c) : c_(c) { EnterCriticalSection(&c_.lock); }
  ~XbExchangeLock() { LeaveCriticalSection(&c_.lock); }
  XbExchangeLock(const XbExchangeLock &) = delete;
  XbExchangeLock &operator=(const XbExchangeLock &) = delete;

 private:
  xenbus_shared &c_;
};
