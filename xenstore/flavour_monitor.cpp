// The monitor's builds (current and Server 2003-era): request failures go to
// the error hook, lookup failures to the event log under the function's name.
#include "xenstore/xenbus_hooks.h"
#include "xenstore/xs_flavour.h"

#include <stdlib.h>

static void report_error(const char *text) { xb_log_error("%s", text); }

static void report_lookup(const char *function, int line, const char *text) {
  WriteDebugLog(function, line, "%s", text);
}

const xs_flavour g_xs_flavour = {
    report_error,
    {"write failed\n", "read failed\n"},  // xb_watch
    {NULL, "read failed\n"},              // xb_wait_event
    {"write failed", "read failed"},      // xb_read
    {"write failed", "read failed"},      // xb_write
    {NULL, NULL},                         // no xb_mkdir in this build
    report_lookup,
    "SetupDiGetClassDevs failed.",
    "SetupDiEnumDeviceInterfaces failed.",
    "SetupDiGetDeviceInterfaceDetail failed.",
    "SetupDiGetDeviceInterfaceDetail failed.",
};

xenbus_handle open_xenbus_device(void) {
  char *path = get_xen_interface_path();
  if (!path) return INVALID_HANDLE_VALUE;
  xenbus_handle h = CreateFileA(path, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE)
    WriteDebugLog("open_xenbus_device", __LINE__, "CreateFile failed.(error 0x%x).", static_cast<unsigned>(GetLastError()));
  free(path);
  return h;
}
