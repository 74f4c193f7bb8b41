/*
 * Binds a handle to a fresh lock and later closes both; close only after the last exchange ends.
 */
#include "xenstore/xenbus_shared.h"

void xb_shared_init(xenbus_shared *c, xenbus_handle h) {
  c->h = h;
  InitializeCriticalSection(&c->lock);
}

void xb_shared_close(xenbus_shared *c) {
  if (c->h != INVALID_HANDLE_VALUE) CloseHandle(c->h);
  c->h = INVALID_HANDLE_VALUE;
  DeleteCriticalSection(&c->lock);
}
