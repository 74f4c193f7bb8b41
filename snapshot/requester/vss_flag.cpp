/*
 * Opens a xenbus connection for each write, so callers hold no handle; the handle is closed
 * whether or not the write succeeded.
 */
#include <windows.h>

#include "common/event_log/event_log.h"
#include "snapshot/requester/snapagent.h"
#include "xenstore/xenbus.h"

void set_vss_flag(const char *value) {
  xenbus_handle h = open_xenbus_device();
  if (h == INVALID_HANDLE_VALUE) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"open_xenbus_device Failed");
    return;
  }
  if (xb_write(h, VSS_FLAG_KEY, value) != 0) EventLogPrint(EVENTLOG_ERROR_TYPE, L"xb_write Failed");
  CloseHandle(h);
}
