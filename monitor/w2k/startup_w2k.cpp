// The Windows 2000 build's start-up: its connections and threads, the
// start-up writes, then the main watch loop.
#include <windows.h>

#include <stdio.h>

#include "monitor/base/worker_thread.h"
#include "monitor/requests/cpu_hotplug.h"
#include "monitor/requests/hibernation.h"
#include "monitor/requests/idle_time.h"
#include "monitor/requests/power_request.h"
#include "monitor/service/request_watchdog.h"
#include "monitor/service/startup.h"
#include "monitor/time/clock_setting.h"
#include "monitor/w2k/w2k_monitor.h"

namespace {

// A connection that does not open ends the process, silently.
xenbus_handle open_or_end() {
  xenbus_handle h = open_xenbus_device();
  if (h == NULL || h == INVALID_HANDLE_VALUE) EndMonitorProcess();
  return h;
}

// Opens a watcher's connection, registers its watch and starts the watcher.
void start_watcher(const char *path, const char *token, unsigned(__stdcall *body)(void *)) {
  xenbus_handle h = open_or_end();
  xb_watch(h, path, token);
  StartWorkerThread(body, h);
}

}  // namespace

void do_monitoring() {
  xenbus_handle main_connection = open_or_end();
  // Before the first request of any thread.
  StartWorkerThread(watch_store_requests, NULL);
  start_watcher("control/shutdown", "0", do_watch_shutdown);
  StartWorkerThread(get_idle_time_thread, NULL);
  start_watcher("control/zyr/hibernate_flag", "zyrtoken", do_watch_hibernation);
  StartWorkerThread(create_hibernation_mapping_thread, NULL);
  if (WriteCpuHotplugFeature(main_connection) != 0) printf("Not support cpu hotplug\n");
  else start_watcher("control/zyr/cpu_hotplug", "", do_watch_cpuhotplug);
  addRebootAndInstallFlag();
  RegisterProcessWatches(main_connection);
  SetWindowsSystemFlag(main_connection);
  SetPvDriverVer(main_connection);
  // The start-up clock setting, last before the main loop.
  SetUtcTime(0);
  do_watch_process(main_connection);
  EndMonitorProcess();
}

void RegisterProcessWatches(xenbus_handle h) {
  xb_watch(h, "control/zyr/static-info-flag", "staticInfoToken");
  xb_watch(h, "control/zyr/completerestore-flag", "0");
}
