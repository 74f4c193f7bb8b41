#include "xenstore/xenbus_shared.h"

void xb_shared_init(xenbus_shared *c, xenbus_handle h) {
  c->h = h;
  InterlockedExchange(&c->held_since, 0);
  InitializeCriticalSection(&c->lock);
}

int xb_shared_held_for(xenbus_shared *c, DWORD *ms) {
  DWORD since = static_cast<DWORD>(InterlockedCompareExchange(&c->held_since, 0, 0));
  if (since == 0) return 0;
  // Taken after the stamp, so never before it; the unsigned difference is
  // right across the tick count's wrap.
  *ms = GetTickCount() - (since & ~1u);
  return 1;
}

void xb_shared_close(xenbus_shared *c) {
  if (c->h != INVALID_HANDLE_VALUE) CloseHandle(c->h);
  c->h = INVALID_HANDLE_VALUE;
  DeleteCriticalSection(&c->lock);
}
