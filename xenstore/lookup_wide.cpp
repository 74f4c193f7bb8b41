// Device lookup with the wide SetupAPI (the snapshot programs' builds): the
// path is turned into ANSI for the caller and back into UTF-16 for the open.
#include <windows.h>

#include <objbase.h>
#include <setupapi.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "snapshot/requester/string_convert.h"
#include "xenstore/xs_flavour.h"
#include "xenstore/xs_open_wide.h"

namespace {

struct DevInfoList {
  HDEVINFO h;
  ~DevInfoList() {
    if (h != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(h);
  }
};

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

struct TaskMem {
  void *p = NULL;
  ~TaskMem() { CoTaskMemFree(p); }
};

void lookup_failed(int line, const char *text) {
  if (text && g_xs_flavour.lookup_report) g_xs_flavour.lookup_report("get_xen_interface_path", line, text);
}

}  // namespace

char *get_xen_interface_path(void) {
  DevInfoList set{SetupDiGetClassDevsW(&GUID_DEVINTERFACE_XENBUS, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
  if (set.h == INVALID_HANDLE_VALUE) {
    lookup_failed(__LINE__, g_xs_flavour.no_class_devs);
    return NULL;
  }
  SP_DEVICE_INTERFACE_DATA ifd;
  memset(&ifd, 0, sizeof(ifd));
  ifd.cbSize = sizeof(ifd);
  if (!SetupDiEnumDeviceInterfaces(set.h, NULL, &GUID_DEVINTERFACE_XENBUS, 0, &ifd)) {
    lookup_failed(__LINE__, g_xs_flavour.no_interface);
    return NULL;
  }
  DWORD size = 0;
  SetupDiGetDeviceInterfaceDetailW(set.h, &ifd, NULL, 0, &size, NULL);
  if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    lookup_failed(__LINE__, g_xs_flavour.no_detail);
    return NULL;
  }
  std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_W, FreeDeleter> detail(
      static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(malloc(size)));
  if (!detail) {
    lookup_failed(__LINE__, g_xs_flavour.no_memory);
    return NULL;
  }
  memset(detail.get(), 0, size);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set.h, &ifd, detail.get(), size, NULL, NULL)) {
    lookup_failed(__LINE__, g_xs_flavour.no_detail);
    return NULL;
  }
  // Terminate within the buffer whatever the device reported.
  size_t max_chars = (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
  detail->DevicePath[max_chars - 1] = L'\0';
  TaskMem ansi;
  if (FAILED(UnicodeToAnsi(detail->DevicePath, reinterpret_cast<LPSTR *>(&ansi.p))) || !ansi.p) {
    lookup_failed(__LINE__, g_xs_flavour.no_memory);
    return NULL;
  }
  size_t n = strlen(static_cast<char *>(ansi.p));
  char *path = static_cast<char *>(malloc(n + 1));
  if (!path) {
    lookup_failed(__LINE__, g_xs_flavour.no_memory);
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
