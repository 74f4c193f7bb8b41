// The running flags: the announcement that the monitor runs, written by the
// reporting thread's start and again after every driver resume.
#pragma once
#include "xenstore/xenbus.h"

// monitor-service-flag, vscsi_feature, vm_state, feature_flag, then the OS
// information and the snapshot pause flag. Plain writes, results not examined.
void SetRunningFlags(xenbus_handle h);
