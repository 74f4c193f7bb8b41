// The snapshot requester's build: its requests and lookup report nothing; a
// missing device is event-logged by the open.
#include <stdlib.h>

#include "common/event_log/event_log.h"
#include "xenstore/xs_flavour.h"
#include "xenstore/xs_open_wide.h"

const xs_flavour g_xs_flavour = {
    NULL, {NULL, NULL}, {NULL, NULL}, {NULL, NULL}, {NULL, NULL}, {NULL, NULL}, NULL, NULL, NULL, NULL, NULL,
};

xenbus_handle open_xenbus_device(void) {
  char *path = get_xen_interface_path();
  if (!path) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"Error: open_xenbus_device get_xen_interface_path failed\n");
    return INVALID_HANDLE_VALUE;
  }
  xenbus_handle h = xs_open_device_path_w(path);
  free(path);
  return h;
}
