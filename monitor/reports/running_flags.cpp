/*
 * Announces the running monitor with four fixed flags, then writes the OS information and the
 * snapshot pause flag, in that order.
 */
#include "monitor/reports/running_flags.h"

#include "monitor/reports/os_info.h"

void SetRunningFlags(xenbus_handle h) {
  xb_write(h, "control/zyr/monitor-service-flag", "true");
  xb_write(h, "control/zyr/vscsi_feature", "1");
  xb_write(h, "control/zyr/vm_state", "running");
  xb_write(h, "control/zyr/feature_flag", "1");
  acquire_distrib_info(h);
  WriteSnapShotFlag(h);
}
