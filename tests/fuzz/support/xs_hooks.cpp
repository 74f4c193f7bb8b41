// The loggers a program supplies to the XenStore client. What they say is not
// looked at; the format checks of the callers still apply.
#include <stdarg.h>
#include <stdio.h>

#include "xenstore/xenbus.h"
#include "xenstore/xenbus_hooks.h"

void xb_log_error(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
}

void WriteDebugLog(const char *, int, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
}
