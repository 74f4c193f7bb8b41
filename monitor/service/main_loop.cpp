#include <windows.h>
#include <winsock2.h>

#include <string.h>

#include "monitor/disks/disk_offline.h"
#include "monitor/network/advertisement_burst.h"
#include "monitor/network/adapter_report.h"
#include "monitor/reports/cpu_usage.h"
#include "monitor/reports/driver_version.h"
#include "monitor/reports/host_memory.h"
#include "monitor/requests/cpu_hotplug.h"
#include "monitor/requests/idle_time.h"
#include "monitor/service/heartbeat.h"
#include "monitor/base/logging.h"
#include "monitor/service/main_loop.h"
#include "monitor/base/monitor_state.h"
#include "monitor/service/timing_monitor.h"
#include "monitor/base/worker_thread.h"
#include "monitor/base/xs_string.h"
#include "monitor/time/clock_setting.h"
#include "monitor/upgrade/install_state.h"

namespace {

// Requests of the loop and of the heartbeat thread; never closed while the
// process runs, so that a late heartbeat finds a closed handle, not a freed lock.
xenbus_shared g_requestConnection;

int parse_leading_number(const char *text, LONG *out) {
  unsigned long long value = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  *out = static_cast<LONG>(static_cast<DWORD>(value));
  return 1;
}

// One read on the request connection, under its lock; a heap string or NULL.
char *read_request_key(const char *path) {
  XbExchangeLock lock(g_requestConnection);
  return xb_read(g_requestConnection.h, path);
}

// Reads a switch key on the request connection into *target by `parse`.
void read_switch(const char *path, int (*parse)(const char *, LONG *), volatile LONG *target) {
  XsString value(read_request_key(path));
  LONG parsed = 0;
  if (value.get() && parse(value.get(), &parsed)) WriteShared(target, parsed);
}

void refresh_static_info() {
  XbExchangeLock lock(g_requestConnection);
  xenbus_handle h = g_requestConnection.h;
  SetPvDriverVer(h);
  if (xb_write(h, "control/zyr/upgrade/tools_flag", "1") == -1)
    WriteDebugLog("SetToolFlag", __LINE__, "SetToolFlag failed.");
  if (xb_write(h, "control/zyr/upgrade/version/info", "1") == -1)
    WriteDebugLog("SetVersionInfo", __LINE__, "SetVersionInfo failed.");
  SetWindowsSystemFlag(h);
  WriteCpuHotplugFeature(h);
  WriteHostName(h);
  WriteVifHotplugFeature(h);
}

void handle_restore_flag() {
  XsString value(read_request_key("control/zyr/completerestore-flag"));
  if (value.is("1")) {
    WriteDebugLog("do_watch_process", __LINE__, "Snapshot or hibernate restore complete.");
    CompleteRestore();
    SetUtcTimeAfterHib();
  } else if (value.is("2")) {
    WriteDebugLog("do_watch_process", __LINE__, "Hot migrate restore complete.");
    SendAdvertisementBurst();
    CompleteRestore();
  }
}

void handle_heartbeat_rate() {
  XsString value(read_request_key("control/zyr/heartbeat_rate"));
  if (value.get()) HeartbeatControl(&g_requestConnection, value.get());
}

// The CPU report's library and table live as long as the loop.
void release_cpu_report() {
  Cpu_freeCpuInfoHeader();
  Cpu_unloadDll();
}

void close_connection(xenbus_handle *h) {
  if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = INVALID_HANDLE_VALUE;
}

}  // namespace

int ParseExinfoValue(const char *text, LONG *mask) {
  if (!text || text[0] < '0' || text[0] > '9') return 0;
  return parse_leading_number(text, mask);
}

int ParseDisableExinfoValue(const char *text, LONG *value) {
  if (!text || (text[0] != '0' && text[0] != '1')) return 0;
  return parse_leading_number(text, value);
}

void do_watch_process(xenbus_handle main_connection) {
  char event[XS_MSG_SIZE];
  memset(event, 0, sizeof(event));

  const bool normal_mode = ReadShared(&g_normal_mode) != 0;
  if (normal_mode) {
    if (Cpu_loadDllAndFun() != 0) {
      close_connection(&main_connection);
      GW_LOG("_exit loadDll.");
      return;
    }
    if (Cpu_allocCpuInfoHeader() != 0) {
      Cpu_unloadDll();
      close_connection(&main_connection);
      GW_LOG("_exit mallocCpu.");
      return;
    }
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    release_cpu_report();
    close_connection(&main_connection);
    GW_LOG("_exit WSAStartup.");
    return;
  }
  xenbus_handle request = open_xenbus_device();
  if (request == INVALID_HANDLE_VALUE) {
    WSACleanup();
    release_cpu_report();
    close_connection(&main_connection);
    GW_LOG("_exit handle_xenstore.");
    return;
  }
  xenbus_handle reporting = open_xenbus_device();
  if (reporting == INVALID_HANDLE_VALUE) {
    close_connection(&request);
    WSACleanup();
    release_cpu_report();
    close_connection(&main_connection);
    GW_LOG("_exit handle_xenstore_for_timer.");
    return;
  }
  xb_shared_init(&g_requestConnection, request);
  {
    XbExchangeLock lock(g_requestConnection);
    SetWindowsSystemFlag(request);
    WriteCpuHotplugFeature(request);
    WriteHostName(request);
    WriteVifHotplugFeature(request);
  }
  read_switch("control/zyr/exinfo_flag", ParseExinfoValue, &g_exinfo);
  read_switch("control/zyr/disable_exinfo", ParseDisableExinfoValue, &g_disable_exinfo);
  if (!StartWorkerThread(timing_monitor, reporting)) GW_LOG("Start thread for timing_monitor failed.");

  for (;;) {
    if (xb_wait_event(main_connection, event) != 0) break;
    if (GetServiceState() != SERVICE_RUNNING) {
      GW_LOG("Services no run.");
      break;
    }
    if (strstr(event, "control/zyr/static-info-flag")) refresh_static_info();
    else if (strstr(event, "control/zyr/completerestore-flag")) handle_restore_flag();
    else if (strstr(event, "control/zyr/exinfo_flag"))
      read_switch("control/zyr/exinfo_flag", ParseExinfoValue, &g_exinfo);
    else if (strstr(event, "control/zyr/disable_exinfo"))
      read_switch("control/zyr/disable_exinfo", ParseDisableExinfoValue, &g_disable_exinfo);
    else if (strstr(event, "control/zyr/heartbeat_rate"))
      handle_heartbeat_rate();
    // Disk offline: served by one worker, which folds the requests that
    // arrive while it is busy into the next one.
    else if (strstr(event, "control/zyr/offline-disk-index"))
      RequestDiskOffline();
    memset(event, 0, sizeof(event));
  }

  // The CPU report's library and table stay: the reporting thread may be in
  // a report until the process ends, which follows the end of this loop.
  WSACleanup();
  close_connection(&main_connection);
  {
    XbExchangeLock lock(g_requestConnection);
    close_connection(&g_requestConnection.h);
  }
  // The reporting connection is the reporting thread's for the life of the
  // process, which ends right after the loop: closing it here would pull it
  // from under a thread that may be in an exchange on it.
  GW_LOG("CloseHandle.");
}
