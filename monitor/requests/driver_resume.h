// The driver resume: the host writes control/zyr/driver-resume-flag = "1"
// after resuming the paravirtual drivers; the monitor answers "2".
#pragma once
#include "xenstore/xenbus.h"

enum ResumeVariant {
  kResumeFromReporting,  // found by the reporting thread's 5-second poll
  kResumeFromWatch,      // fired on the resume watcher's connection
};

// The resume sequence on the caller's own request connection.
void RunResumeSequence(xenbus_handle h, ResumeVariant variant);
// Waits (up to 11 reads, 1 s apart) until control/zyr/vif holds an adapter
// report: 1, or 0 when it timed out.
int WaitForAdapterReport(xenbus_handle h);
// Thread body; the argument is the connection that watches the resume flag.
unsigned __stdcall do_driver_resume(void *watch_connection);
