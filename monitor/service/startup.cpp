#include <windows.h>

#include <stdio.h>

#include "common/policy_script/policy_script.h"
#include "common/system_library.h"
#include "common/win_holders.h"
#include "monitor/reports/driver_version.h"
#include "monitor/reports/os_info.h"
#include "monitor/requests/cpu_hotplug.h"
#include "monitor/requests/driver_resume.h"
#include "monitor/requests/hibernation.h"
#include "monitor/requests/idle_time.h"
#include "monitor/requests/power_request.h"
#include "monitor/requests/host_command.h"
#include "monitor/base/logging.h"
#include "monitor/service/main_loop.h"
#include "monitor/service/request_watchdog.h"
#include "monitor/base/monitor_state.h"
#include "monitor/service/self_monitoring.h"
#include "monitor/service/startup.h"
#include "monitor/base/worker_thread.h"
#include "monitor/time/clock_setting.h"
#include "monitor/time/clock_threads.h"
#include "monitor/upgrade/health_check.h"

namespace {

// Opens a worker's connection with its watch registered, then starts the
// worker on it; a connection that does not open ends the process.
void start_watcher(const char *failure, const char *path, const char *token, unsigned(__stdcall *body)(void *)) {
  xenbus_handle h = open_xenbus_device();
  if (h == INVALID_HANDLE_VALUE) {
    if (failure) WriteDebugLog("do_monitoring", __LINE__, "%s", failure);
    EndMonitorProcess();
  }
  xb_watch(h, path, token);
  if (!StartWorkerThread(body, h)) WriteDebugLog("do_monitoring", __LINE__, "Start thread for %s failed.", path);
}

// A worker whose connection carries no watch.
void start_worker(const char *failure, unsigned(__stdcall *body)(void *)) {
  xenbus_handle h = open_xenbus_device();
  if (h == INVALID_HANDLE_VALUE) {
    WriteDebugLog("do_monitoring", __LINE__, "%s", failure);
    EndMonitorProcess();
  }
  if (!StartWorkerThread(body, h)) WriteDebugLog("do_monitoring", __LINE__, "Start thread for %s failed.", failure);
}

void log_policy_script(const char *line) { WriteDebugLog("do_monitoring", __LINE__, "%s", line); }

// Setup's shutdown script runs as SYSTEM at every shutdown for as long as it
// is registered; once the staged script is gone, whatever a user places at
// its path would run. The monitor starts as SYSTEM at every boot, so it takes
// such a registration out, as Setup does.
void remove_gone_script_registration() {
  if (RemoveGoneShutdownScript(log_policy_script) <= 0) return;
  typedef BOOL(WINAPI * RefreshPolicy_fn)(BOOL);
  RefreshPolicy_fn refresh = reinterpret_cast<RefreshPolicy_fn>(
      reinterpret_cast<void (*)(void)>(SystemDllFunction("userenv.dll", "RefreshPolicy")));
  if (!refresh || !refresh(TRUE))
    GW_LOG("Refresh the machine policy failed, ErrorCode %lu", static_cast<unsigned long>(GetLastError()));
}

}  // namespace

void do_monitoring() {
  WriteShared(&g_restartvda, 0);
  WriteShared(&g_exinfo, 0);
  WriteShared(&g_disable_exinfo, 0);

  xenbus_handle main_connection = open_xenbus_device();
  if (main_connection == INVALID_HANDLE_VALUE) {
    GW_LOG("Invalid handle.");
    EndMonitorProcess();
  }
  g_hWriteLogMutex = CreateMutexA(NULL, FALSE, "WriteLogMutex");
  if (!g_hWriteLogMutex) {
    GW_LOG("Create writelog_mutex error!");
    EndMonitorProcess();
  }
  // Before the first request of any thread.
  if (!StartWorkerThread(watch_store_requests, NULL)) GW_LOG("Start thread for the request watchdog failed.");

  SetUtcTime(0);
  start_worker("Invalid systime_handle.", do_syn_time);
  start_worker("Invalid freetime_handle.", do_free_time);
  start_worker("Invalid synczone_handle.", do_check_timezone);
  start_watcher("Invalid shutdown_handle.", "control/shutdown", "0", do_watch_shutdown);
  if (!StartWorkerThread(get_idle_time_thread, NULL)) GW_LOG("Start thread for get_idle_time_thread failed.");
  start_watcher("Invalid driver_resume_handle.", "control/zyr/driver-resume-flag", "0", do_driver_resume);
  start_watcher("Invalid hibernation_handle.", "control/zyr/hibernate_flag", "zyrtoken", do_watch_hibernation);
  if (!StartWorkerThread(create_hibernation_mapping_thread, NULL))
    GW_LOG("Start thread for create_hibernation_mapping_thread failed.");
  // Health check; a connection that does not open ends the process silently.
  start_watcher(NULL, "control/zyr/upgrade/inspection", "zyrtoken", do_watch_inspection);
  // Host commands.
  start_watcher("Invalid os_cmd_handle.", "control/zyr/command", "0", do_watch_os_command);
  if (!StartWorkerThread(do_self_monitoring, NULL)) GW_LOG("Start thread for self-monitoring failed.");

  if (WriteCpuHotplugFeature(main_connection) == 0) {
    start_watcher("Invalid cpuhotplug_handle.", "control/zyr/cpu_hotplug", "", do_watch_cpuhotplug);
  } else {
    GW_LOG("Not support cpu hotplug.");
  }

  if (IsWin2003() != 0) GW_LOG("Call IsWin2003 failed.");
  addRebootAndInstallFlag();
  remove_gone_script_registration();
  RegisterProcessWatches(main_connection);
  WriteGuestFeature(main_connection);
  acquire_distrib_info(main_connection);
  SetWindowsSystemFlag(main_connection);
  SetPvDriverVer(main_connection);

  do_watch_process(main_connection);
  GW_LOG("_exit do_monitoring.");
  EndMonitorProcess();
}

void RegisterProcessWatches(xenbus_handle h) {
  xb_watch(h, "control/zyr/static-info-flag", "staticInfoToken");
  xb_watch(h, "control/zyr/completerestore-flag", "0");
  xb_watch(h, "control/zyr/exinfo_flag", "exinfo_token");
  xb_watch(h, "control/zyr/disable_exinfo", "disable_exinfo_token");
  // The key then holds no disk index, so the event of its registration finds none.
  xb_write(h, "control/zyr/offline-disk-index", "offline_disk_token");
  xb_watch(h, "control/zyr/offline-disk-index", "offline_disk_token");
  xb_watch(h, "control/zyr/heartbeat_rate", "0");
}

void addRebootAndInstallFlag() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup\\QuarnexPV\\", 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) {
    printf("Open the key failed!\n");
    return;
  }
  // Stored as the 4 characters, without a terminating NUL.
  const BYTE *value = reinterpret_cast<const BYTE *>("true");
  if (RegSetValueExA(key.get(), "rebootFlag", 0, REG_SZ, value, 4) != ERROR_SUCCESS) {
    GW_LOG("Set the key value of rebootFlag failed!");
    return;
  }
  if (RegSetValueExA(key.get(), "installflag", 0, REG_SZ, value, 4) != ERROR_SUCCESS)
    GW_LOG("Set the key value of installflag failed!");
}
