#include "monitor/reports/report_writer.h"

#include "monitor/service/monitor_state.h"

volatile LONG g_ackWrite;

int WriteReportKey(xenbus_handle h, const char *path, const char *value) {
  return ReadShared(&g_ackWrite) ? xb_write_ack(h, path, value) : xb_write(h, path, value);
}
