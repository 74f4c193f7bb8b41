// Device lookup with the narrow SetupAPI (the monitor's builds).
#include <windows.h>

#include <objbase.h>
#include <setupapi.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "xenstore/xs_flavour.h"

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

void lookup_failed(int line, const char *text) {
  if (text && g_xs_flavour.lookup_report) g_xs_flavour.lookup_report("get_xen_interface_path", line, text);
}

}  // namespace

char *get_xen_interface_path(void) {
  DevInfoList set{SetupDiGetClassDevsA(&GUID_DEVINTERFACE_XENBUS, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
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
  SetupDiGetDeviceInterfaceDetailA(set.h, &ifd, NULL, 0, &size, NULL);
  // A size below the record's own would let the cbSize store overrun.
  if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    lookup_failed(__LINE__, g_xs_flavour.no_detail);
    return NULL;
  }
  std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_A, FreeDeleter> detail(
      static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(malloc(size)));
  if (!detail) {
    lookup_failed(__LINE__, g_xs_flavour.no_memory);
    return NULL;
  }
  memset(detail.get(), 0, size);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set.h, &ifd, detail.get(), size, NULL, NULL)) {
    lookup_failed(__LINE__, g_xs_flavour.no_detail);
    return NULL;
  }
  size_t max = size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  size_t n = strnlen(detail->DevicePath, max);
  char *path = static_cast<char *>(malloc(n + 1));
  if (!path) return NULL;
  memset(path, 0, n + 1);
  memcpy(path, detail->DevicePath, n);
  return path;
}
