/*
 * Tells the host whether this Windows edition takes processors at run time, and acknowledges a
 * hot-plug once Windows counts as many processors as the host marks online. A watcher thread
 * rereads control/zyr/cpuhotplug_flag on its own request connection at each event. The build's
 * older-hotplug switch picks the Windows 2000 build's edition rule, its 32-processor cap and its
 * texts.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/worker_thread.h"
#include "monitor/base/xs_string.h"
#include "monitor/reports/build_differences.h"
#include "monitor/reports/cpu_usage.h"
#include "monitor/requests/cpu_hotplug.h"

namespace {

const int kHotplugWaitSeconds = 300;

// The Windows 2000 build's form: its edition, processors and console texts.
bool older() { return g_reportBuild->olderHotplug != FALSE; }

// Editions that take processors at run time. Only server editions do: a
// client edition whose name carries a server's year ("Windows 10 Enterprise
// 2016 LTSB") does not.
bool supported_edition(const char *name) {
  // The older build accepts only this exact name, so an R2 Enterprise edition or any 2012 or 2016
  // server is refused.
  if (older()) return strcmp(name, "Windows Server 2008 R2 Datacenter") == 0;
  if (strcmp(name, "Windows Server 2008 R2 Datacenter") == 0 || strcmp(name, "Windows Server 2008 R2 Enterprise") == 0)
    return true;
  // Example: "Windows Server 2016 Standard" contains "Server" and "2016" and is accepted, while
  // "Windows Server 2019 Datacenter" is refused.
  return strstr(name, "Server") && (strstr(name, "2012") || strstr(name, "2016"));
}

// Processors 0 to 31 only in the Windows 2000 build.
DWORD processor_cap() { return older() ? 32 : DWORD(kHotplugProcessorCap); }

DWORD online_host_processors(xenbus_handle h) {
  DWORD n = 0;
  // Reads cpu/0 up to the cap and counts only the availability values that are exactly "online".
  for (DWORD i = 0; i < processor_cap(); ++i) {
    char path[64];
    snprintf(path, sizeof(path), "cpu/%lu/availability", static_cast<unsigned long>(i));
    XsString value(xb_read(h, path));
    if (value.is("online")) ++n;
  }
  return n;
}

DWORD windows_processors() {
  DWORD count = System_getNumOfProcessors();
  // This uses the same cap as the host count, so both sides are compared over the same range.
  return count > processor_cap() ? processor_cap() : count;
}

}  // namespace

int IsSupportCpuHotplug() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_QUERY_VALUE,
                    key.out()) != ERROR_SUCCESS) {
    // The Windows 2000 build prints these through "%s\n": an empty line follows.
    GW_LOG("%s", older() ? "RegOpenKeyEx failed\n" : "RegOpenKeyEx failed");
    return -1;
  }
  char name[128];
  memset(name, 0, sizeof(name));
  // Asking for one byte less than the buffer keeps a NUL after the value even when the stored
  // string lacks one, because the buffer was zeroed.
  DWORD size = sizeof(name) - 1;
  if (RegQueryValueExA(key.get(), "ProductName", NULL, NULL, reinterpret_cast<BYTE *>(name), &size) != ERROR_SUCCESS) {
    GW_LOG("%s", older() ? "RegQueryValueEx failed\n" : "RegQueryValueEx failed");
    return -1;
  }
  key.close();
  if (!supported_edition(name)) return -1;
  if (older()) printf("OS %s Supported\n", name);
  else printf("OS %s Support Cpu Hotplug\n", name);
  return 0;
}

int WriteCpuHotplugFeature(xenbus_handle h) {
  int r = IsSupportCpuHotplug();
  xb_write(h, "control/zyr/cpuhotplug_feature", r == 0 ? "1" : "0");
  return r;
}

void HandleCpuHotplug(xenbus_handle h) {
  DWORD n = online_host_processors(h);
  // Polls once a second for at most 300 tries. The acknowledgement keys are written whether or not
  // the counts ever matched.
  for (int waited = 0; windows_processors() != n && waited < kHotplugWaitSeconds; ++waited) Sleep(1000);
  xb_write(h, "control/zyr/cpuhotplug_flag", "0");
  xb_write(h, "control/zyr/cpu_hotplug", "0");
}

unsigned __stdcall do_watch_cpuhotplug(void *watch_connection) {
  xenbus_handle watch = static_cast<xenbus_handle>(watch_connection);
  xenbus_handle requests = open_xenbus_device();
  if (requests == INVALID_HANDLE_VALUE) {
    GW_LOG("%s", older() ? "do_watch_cpuhotplug can not open xenstore" : "do_watch_cpuhotplug can not open xenstore.");
    EndMonitorProcess();
  }
  char event[XS_MSG_SIZE];
  memset(event, 0, sizeof(event));
  // Each event rereads the flag, and other values are ignored. The loop ends when a wait fails, or
  // when the service has stopped while a hot-plug is pending.
  while (xb_wait_event(watch, event) == 0) {
    XsString flag(xb_read(requests, "control/zyr/cpuhotplug_flag"));
    if (flag.is("1")) {
      if (older()) printf("event cpuhotplug\n");
      if (GetServiceState() != SERVICE_RUNNING) {
        GW_LOG("service stop");
        break;
      }
      HandleCpuHotplug(requests);
    }
    memset(event, 0, sizeof(event));
  }
  CloseHandle(requests);
  CloseHandle(watch);
  GW_LOG("%s", older() ? "do_watch_cpuhotplug out" : "do_watch_cpuhotplug out.");
  EndMonitorProcess();
}
