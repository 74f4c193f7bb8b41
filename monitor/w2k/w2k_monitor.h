// What the Windows 2000 build of the monitor has of its own: its option
// dispatcher, the User Account Control switch, start-up, main watch loop,
// reporting thread and driver-version report.
#pragma once
#include "xenstore/xenbus.h"

// One two-character option: 0, or 1 after printing the usage text.
int dispatchOption(char **argv);
// -i: EnableLUA = 0 and FilterAdministratorToken = 0 under the policy key.
void disableUAC();
// -u: EnableLUA = 1; FilterAdministratorToken is left as it is.
void enableUAC();
// The main loop on the main connection; returns when it ends.
void do_watch_process(xenbus_handle main_connection);
// Thread body; the argument is the reporting connection. Never returns.
unsigned __stdcall timing_monitor(void *reporting_connection);
// One pass over the adapter, memory, disk and CPU reports (plain writes).
void WriteTimingReports(xenbus_handle h);
// vm_state and monitor-service-flag, each with its text-log line, then
// "powercfg /h off".
void SetRunningFlags(xenbus_handle h);
// control/zyr/pvdriver-version and control/zyr/upgrade/version/pvdriver from
// NewVersion, else VersionInfo, of the install-state key; empty without either.
void SetPvDriverVer(xenbus_handle h);
