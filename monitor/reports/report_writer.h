// The report writer: acknowledged writes once the host takes them.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// 1 once the reporting thread found that the host takes acknowledged writes;
// never cleared.
extern volatile LONG g_ackWrite;

// Writes one report key: the build's acknowledged write while g_ackWrite is
// on, else xb_write. 0 or -1.
int WriteReportKey(xenbus_handle h, const char *path, const char *value);
