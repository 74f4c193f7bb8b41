// Host name and memory reports.
#pragma once
#include "xenstore/xenbus.h"

// Writes control/zyr/hostname (plain): 0, or -1 for a NULL connection.
int WriteHostName(xenbus_handle h);
// "avail:total:used:0:0" in KiB as a heap string (free()), or NULL.
char *GetMemoryUsage();
// "total:used:avail" of the page file in KiB as a heap string (free()), or NULL.
char *GetSwapUsage();
// Writes control/zyr/memory and control/zyr/mem_swap ("error" for a figure
// that cannot be had): 0, or -1 for a NULL connection.
int WriteMemoryUsage(xenbus_handle h);
