/*
 * Writes the host name, the physical memory and the page file figures to their keys. Each figure
 * is read fresh from gethostname or GlobalMemoryStatusEx and formatted into a heap text. The older
 * memory form writes a shorter text and skips the swap key.
 */
#include <windows.h>
#include <winsock2.h>

#include <cinttypes>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "monitor/base/xs_string.h"
#include "monitor/reports/build_differences.h"
#include "monitor/reports/host_memory.h"
#include "monitor/reports/report_writer.h"

namespace {

char *heap_copy(const char *text) {
  size_t length = strlen(text);
  char *copy = static_cast<char *>(malloc(length + 1));
  if (!copy) return NULL;
  memset_s(copy, length + 1, 0, length + 1);
  memcpy(copy, text, length);
  return copy;
}

bool read_memory_status(MEMORYSTATUSEX *status) {
  memset(status, 0, sizeof(*status));
  // GlobalMemoryStatusEx requires dwLength to be set to the structure's size.
  status->dwLength = sizeof(*status);
  return GlobalMemoryStatusEx(status) != FALSE;
}

}  // namespace

int WriteHostName(xenbus_handle h) {
  if (!h) return -1;
  char name[256];
  memset(name, 0, sizeof(name));
  // gethostname needs Windows Sockets to be started; any failure writes "error".
  const char *value = gethostname(name, sizeof(name)) == 0 ? name : "error";
  xb_write(h, "control/zyr/hostname", value);
  return 0;
}

char *GetMemoryUsage() {
  MEMORYSTATUSEX status;
  if (!read_memory_status(&status)) return NULL;
  // Byte counts become KiB, and total must exceed available or no text is made. For example, 8 GiB
  // in total with 3 GiB free gives "3145728:8388608:5242880:0:0".
  uint64_t available = status.ullAvailPhys / 1024, total = status.ullTotalPhys / 1024;
  if (total <= available) return NULL;
  char text[256];
  int n;
  // The older "avail:total" keeps all 64 bits too: a guest of 4 GiB or more
  // is reported as it is, not wrapped at 32 bits.
  if (g_reportBuild->olderMemoryReport)
    n = snprintf(text, sizeof(text), "%" PRIu64 ":%" PRIu64, available, total);
  else
    n = snprintf(text, sizeof(text), "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%d:%d", available, total,
                   total - available, 0, 0);
  if (n <= 0) return NULL;
  return heap_copy(text);
}

char *GetSwapUsage() {
  MEMORYSTATUSEX status;
  if (!read_memory_status(&status)) return NULL;
  uint64_t available = status.ullAvailPageFile / 1024, total = status.ullTotalPageFile / 1024;
  // Unlike physical memory, the page file's total may equal its available amount.
  if (total < available) return NULL;
  char text[256];
  int n = snprintf(text, sizeof(text), "%" PRIu64 ":%" PRIu64 ":%" PRIu64, total, total - available, available);
  if (n <= 0) return NULL;
  return heap_copy(text);
}

int WriteMemoryUsage(xenbus_handle h) {
  if (!h) return -1;
  XsString memory(GetMemoryUsage());
  WriteReportKey(h, "control/zyr/memory", memory.get() ? memory.get() : "error");
  // The older form has no swap key.
  if (g_reportBuild->olderMemoryReport) return 0;
  XsString swap(GetSwapUsage());
  WriteReportKey(h, "control/zyr/mem_swap", swap.get() ? swap.get() : "error");
  return 0;
}
