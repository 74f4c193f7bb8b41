// Device lookup with the wide SetupAPI (the snapshot programs' builds): the
// path is turned into ANSI for the caller and back into UTF-16 for the open.
#include "xenstore/xs_lookup.h"

#include <objbase.h>

#include "common/string_convert/string_convert.h"
#include "xenstore/xs_open_wide.h"

namespace {
struct TaskMem {
  void *p = NULL;
  ~TaskMem() { CoTaskMemFree(p); }
};
}  // namespace

char *get_xen_interface_path(void) {
  auto detail = xs_find_xenbus_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_W>(
      [] { return SetupDiGetClassDevsW(&GUID_DEVINTERFACE_XENBUS, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE); },
      SetupDiGetDeviceInterfaceDetailW);
  if (!detail) return NULL;
  TaskMem ansi;
  if (FAILED(UnicodeToAnsi(detail->DevicePath, reinterpret_cast<LPSTR *>(&ansi.p))) || !ansi.p) {
    xs_lookup_failed(__LINE__, g_xs_flavour.no_memory);
    return NULL;
  }
  size_t n = strlen(static_cast<char *>(ansi.p));
  char *path = static_cast<char *>(malloc(n + 1));
  if (!path) {
    xs_lookup_failed(__LINE__, g_xs_flavour.no_memory);
    return NULL;
  }
  memset_s(path, n + 1, 0, n + 1);
  memcpy(path, ansi.p, n);
  return path;
}

xenbus_handle xs_open_device_path_w(const char *path) {
  LPWSTR wide = NULL;
  if (FAILED(AnsiToUnicode(path, &wide)) || !wide) return INVALID_HANDLE_VALUE;
  xenbus_handle h = CreateFileW(wide, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
  CoTaskMemFree(wide);
  return h;
}
