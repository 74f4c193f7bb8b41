/*
 * Routes each report key through the build's acknowledged write once the host takes such writes.
 */
#include "monitor/reports/report_writer.h"

#include "monitor/base/monitor_state.h"
#include "monitor/reports/build_differences.h"

volatile LONG g_ackWrite;

int WriteReportKey(xenbus_handle h, const char *path, const char *value) {
  int (*acknowledged)(xenbus_handle, const char *, const char *) = g_reportBuild->acknowledgedWrite;
  // A build without an acknowledged write falls back to xb_write even while g_ackWrite is on.
  return ReadShared(&g_ackWrite) && acknowledged ? acknowledged(h, path, value) : xb_write(h, path, value);
}
