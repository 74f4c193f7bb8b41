// The XenStore client's error hook in the provider: an error event.
#include <windows.h>

#include <objbase.h>
#include <stdarg.h>
#include <stdio.h>

#include "common/event_log/event_log.h"
#include "common/string_convert/string_convert.h"
#include "xenstore/xenbus.h"

void xb_log_error(const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  LPWSTR wide = NULL;
  if (FAILED(AnsiToUnicode(text, &wide)) || !wide) return;
  EventLogPrint(EVENTLOG_ERROR_TYPE, L"%ls", wide);
  CoTaskMemFree(wide);
}
