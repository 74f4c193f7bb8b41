// mkdir: carried by the snapshot programs' builds.
#include "xenstore/xs_wire.h"

int xb_mkdir(xenbus_handle h, const char *path) {
  char buf[XS_MSG_SIZE];
  if (h == INVALID_HANDLE_VALUE) return -1;
  int n = xs_build_request(buf, XS_MKDIR, path, NULL, false);
  if (n < 0 || xs_exchange(h, buf, n, g_xs_flavour.mkdir) != 0) return -1;
  return 0;
}
