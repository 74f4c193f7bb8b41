// The Windows 2000 build writes every report key plainly: it has no
// acknowledged writes.
#include "monitor/reports/report_writer.h"

int WriteReportKey(xenbus_handle h, const char *path, const char *value) { return xb_write(h, path, value); }
