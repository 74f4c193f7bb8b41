// The Windows 2000 build's main watch loop and its reporting thread.
#include <windows.h>
#include <winsock2.h>

#include <stdio.h>
#include <string.h>

#include "monitor/disks/disk_usage.h"
#include "monitor/network/adapter_report.h"
#include "monitor/reports/cpu_usage.h"
#include "monitor/reports/host_memory.h"
#include "monitor/requests/cpu_hotplug.h"
#include "monitor/requests/idle_time.h"
#include "monitor/base/xs_string.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/worker_thread.h"
#include "monitor/upgrade/install_state.h"
#include "monitor/w2k/w2k_monitor.h"

namespace {

// Used both as the first delay and as the gap between passes, so the running flags and the first
// pass come about 5 s after the thread starts, and later passes come every 5 s plus the time the
// pass itself takes.
const DWORD kReportPeriodMs = 5000;

// Answers a static-info-flag event on the request connection by rewriting the version, tools and
// info flags, system flag, CPU hotplug feature and host name.
void refresh_static_info(xenbus_handle h) {
  SetPvDriverVer(h);
  xb_write(h, "control/zyr/upgrade/tools_flag", "1");
  xb_write(h, "control/zyr/upgrade/version/info", "1");
  SetWindowsSystemFlag(h);
  WriteCpuHotplugFeature(h);
  WriteHostName(h);
}

void close_connection(xenbus_handle h) {
  // Accepts NULL and INVALID_HANDLE_VALUE, so error paths can close connections that never opened.
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

void WriteTimingReports(xenbus_handle h) {
  // Only the adapter report's -1 is answered, with "error" under control/zyr/vif; the other
  // reports' results are ignored.
  if (do_network_proc(h) == -1) xb_write(h, "control/zyr/vif", "error");
  WriteMemoryUsage(h);
  WriteDiskUsage(h);
  WriteCpuUsage(h);
}

unsigned __stdcall timing_monitor(void *arg) {
  xenbus_handle h = static_cast<xenbus_handle>(arg);
  Sleep(kReportPeriodMs);
  SetRunningFlags(h);
  for (;;) {
    WriteTimingReports(h);
    Sleep(kReportPeriodMs);
  }
}

void do_watch_process(xenbus_handle main_connection) {
  // Each failure step undoes only what was set up before it, then closes the main connection,
  // which this function owns.
  if (Cpu_loadDllAndFun() != 0) {
    close_connection(main_connection);
    printf(" failed to load dll\n");
    return;
  }
  if (Cpu_allocCpuInfoHeader() != 0) {
    Cpu_unloadDll();
    close_connection(main_connection);
    printf("failed to malloc space for Cpu Info Header\n");
    return;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    close_connection(main_connection);
    printf("failed to WSAStartup!\n");
    return;
  }
  // Two more connections: one for the requests this loop answers, and one the reporting thread
  // keeps, so neither shares the main connection's watch events.
  xenbus_handle request = open_xenbus_device();
  xenbus_handle reporting = open_xenbus_device();
  if (request == INVALID_HANDLE_VALUE || reporting == INVALID_HANDLE_VALUE) {
    close_connection(request);
    close_connection(reporting);
    WSACleanup();
    close_connection(main_connection);
    printf(" failed to open xenstore\n");
    return;
  }
  // Written here on the request connection before the loop starts; the static-info refresh writes
  // the same keys again later.
  SetWindowsSystemFlag(request);
  WriteCpuHotplugFeature(request);
  WriteHostName(request);
  // The reporting thread owns its connection until the process ends.
  StartWorkerThread(timing_monitor, reporting);

  char event[XS_MSG_SIZE];
  memset(event, 0, sizeof(event));
  // Ends when waiting fails or when the service is no longer running; the state is only checked
  // after an event arrives.
  while (xb_wait_event(main_connection, event) == 0) {
    if (GetServiceState() != SERVICE_RUNNING) {
      WriteLogFile("services is no running");
      break;
    }
    // strstr matches the path anywhere in the event text.
    if (strstr(event, "control/zyr/static-info-flag")) {
      refresh_static_info(request);
    } else if (strstr(event, "control/zyr/completerestore-flag")) {
      XsString value(xb_read(request, "control/zyr/completerestore-flag"));
      // Only the value "1" sets the restore mark; any other value, or a failed read, is ignored.
      if (value.is("1")) CompleteRestore();
    }
    // Cleared so that text left from a longer earlier event cannot linger after a shorter one.
    memset(event, 0, sizeof(event));
  }
  // The reporting thread may still be in a report until the process ends,
  // which follows the end of this loop: the CPU library and table stay.
  WSACleanup();
  close_connection(main_connection);
  close_connection(request);
}
