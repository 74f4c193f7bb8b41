// Device lookup with the narrow SetupAPI (the monitor's builds).
#include "xenstore/xs_lookup.h"

char *get_xen_interface_path(void) {
  auto detail = xs_find_xenbus_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_A>(
      [] { return SetupDiGetClassDevsA(&GUID_DEVINTERFACE_XENBUS, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE); },
      SetupDiGetDeviceInterfaceDetailA);
  // The walk has already reported the failure through the flavour.
  if (!detail) return NULL;
  // The walk terminates DevicePath inside the record, so strlen stays within it; the record itself
  // is freed on return.
  size_t n = strlen(detail->DevicePath);
  char *path = static_cast<char *>(malloc(n + 1));
  if (!path) return NULL;
  memset(path, 0, n + 1);
  memcpy(path, detail->DevicePath, n);
  return path;
}
