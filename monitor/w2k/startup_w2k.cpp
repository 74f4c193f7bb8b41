// The Windows 2000 build's start-up: its connections and threads, the
// start-up writes, then the main watch loop.
#include <windows.h>

#include "monitor/service/startup.h"
#include "monitor/service/worker_thread.h"
#include "monitor/w2k/w2k_monitor.h"

namespace {

// A connection that does not open ends the process, silently.
xenbus_handle open_or_end() {
  xenbus_handle h = open_xenbus_device();
  if (h == NULL || h == INVALID_HANDLE_VALUE) EndMonitorProcess();
  return h;
}

}  // namespace

void do_monitoring() {
  xenbus_handle main_connection = open_or_end();
  addRebootAndInstallFlag();
  RegisterProcessWatches(main_connection);
  SetPvDriverVer(main_connection);
  do_watch_process(main_connection);
  EndMonitorProcess();
}

void RegisterProcessWatches(xenbus_handle h) {
  xb_watch(h, "control/zyr/static-info-flag", "staticInfoToken");
  xb_watch(h, "control/zyr/completerestore-flag", "0");
}
