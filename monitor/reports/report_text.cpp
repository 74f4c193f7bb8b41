/*
 * Bounds a report text by both the store's single-write payload and its buffer, and grows the text
 * only by whole items.
 */
#include "monitor/reports/report_text.h"

#include <string.h>

#include "xenstore/xenbus.h"

size_t ReportValueLimit(const char *path, size_t buffer_size) {
  size_t path_room = strlen(path) + 1;
  size_t store_limit = path_room < XS_MAX_PAYLOAD ? XS_MAX_PAYLOAD - path_room : 0;
  size_t buffer_limit = buffer_size ? buffer_size - 1 : 0;
  return store_limit < buffer_limit ? store_limit : buffer_limit;
}

int AppendReportItem(char *text, size_t limit, const char *item) {
  size_t used = strlen(text), length = strlen(item);
  // The check uses limit - used so that the sum cannot overflow, and used > limit rejects a text
  // that is already too long.
  if (used > limit || length > limit - used) return 0;
  memcpy(text + used, item, length + 1);
  return 1;
}
