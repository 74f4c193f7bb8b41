// The SetupAPI walk to the first present XenBus interface, shared by the
// narrow and the wide builds of the lookup.
#pragma once
#include <windows.h>

#include <setupapi.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "xenstore/xs_flavour.h"

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

template <class Detail>
using DetailPtr = std::unique_ptr<Detail, FreeDeleter>;

inline void xs_lookup_failed(int line, const char *text) {
  if (text && g_xs_flavour.lookup_report) g_xs_flavour.lookup_report("get_xen_interface_path", line, text);
}

// The detail record (DevicePath terminated within it) of the first present
// XenBus interface, or NULL after the flavour's report. The device-information
// set is destroyed on every path. get_devs() opens the set; get_detail is
// SetupDiGetDeviceInterfaceDetailA or W.
template <class Detail, class GetDevs, class GetDetail>
DetailPtr<Detail> xs_find_xenbus_detail(GetDevs get_devs, GetDetail get_detail) {
  struct DevInfoList {
    HDEVINFO h;
    ~DevInfoList() {
      if (h != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(h);
    }
  } set{get_devs()};
  if (set.h == INVALID_HANDLE_VALUE) {
    xs_lookup_failed(__LINE__, g_xs_flavour.no_class_devs);
    return nullptr;
  }
  SP_DEVICE_INTERFACE_DATA ifd;
  memset(&ifd, 0, sizeof(ifd));
  ifd.cbSize = sizeof(ifd);
  if (!SetupDiEnumDeviceInterfaces(set.h, NULL, &GUID_DEVINTERFACE_XENBUS, 0, &ifd)) {
    xs_lookup_failed(__LINE__, g_xs_flavour.no_interface);
    return nullptr;
  }
  DWORD size = 0;
  get_detail(set.h, &ifd, static_cast<Detail *>(NULL), 0, &size, static_cast<PSP_DEVINFO_DATA>(NULL));
  // A size below the record's own would let the cbSize store overrun.
  if (size < sizeof(Detail)) {
    xs_lookup_failed(__LINE__, g_xs_flavour.no_detail);
    return nullptr;
  }
  DetailPtr<Detail> detail(static_cast<Detail *>(malloc(size)));
  if (!detail) {
    xs_lookup_failed(__LINE__, g_xs_flavour.no_memory);
    return nullptr;
  }
  memset(detail.get(), 0, size);
  detail->cbSize = sizeof(Detail);
  if (!get_detail(set.h, &ifd, detail.get(), size, static_cast<PDWORD>(NULL), static_cast<PSP_DEVINFO_DATA>(NULL))) {
    xs_lookup_failed(__LINE__, g_xs_flavour.no_detail);
    return nullptr;
  }
  size_t chars = (size - offsetof(Detail, DevicePath)) / sizeof(detail->DevicePath[0]);
  detail->DevicePath[chars - 1] = 0;
  return detail;
}
