// SetupAPI: device-interface sets over the machine's device list.
#include <setupapi.h>
#include <windows.h>

#include <cstring>

#include "devinfo.h"

using namespace sim;

namespace {

// Builds a new set by copying every interface from device_interfaces(machine_dir()) that passes
// the filters, so later changes to the machine's device list do not show in a set already made.
// The fault point is checked first, so a failing call creates no set.
HDEVINFO get_class_devs(const GUID *guid, DWORD flags) {
  if (auto e = fault("setupapi.get_class_devs")) {
    set_error(*e);
    return INVALID_HANDLE_VALUE;
  }
  // Only device-interface sets are made: without DIGCF_DEVICEINTERFACE the call fails. A null guid
  // is allowed only together with DIGCF_ALLCLASSES, and then no GUID filter applies.
  if (!(flags & DIGCF_DEVICEINTERFACE) || (!guid && !(flags & DIGCF_ALLCLASSES))) {
    set_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DevInfoSet>();
  std::string want = guid ? guid_string(*guid) : "";
  for (auto &d : device_interfaces(machine_dir())) {
    // GUIDs are compared case-insensitively in their text form. When guid is null, `want` is never
    // read because this test stops at `guid &&`.
    if (guid && !iequals(d.guid, want)) continue;
    if ((flags & DIGCF_PRESENT) && !d.present) continue;
    set->interfaces.push_back(d);
  }
  return add_handle(set);
}

// The interface that SetupDiEnumDeviceInterfaces put in `data`.
const DeviceInterface *interface_of(DevInfoSet &s, PSP_DEVICE_INTERFACE_DATA data) {
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    set_error(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  // Reserved is the position in s.interfaces that SetupDiEnumDeviceInterfaces stored. An index
  // outside this set is rejected rather than read out of range.
  if (data->Reserved >= s.interfaces.size()) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &s.interfaces[data->Reserved];
}

// Shared by the A and W detail calls. It converts the UTF-8 path through `conv` and sizes the
// result as the offset of DevicePath plus the path's characters, NUL included, times sizeof(C).
template <class Detail, class C>
BOOL get_detail(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data, Detail *detail, DWORD size, PDWORD required,
                const std::basic_string<C> &(*conv)(const std::string &, std::basic_string<C> &)) {
  auto s = info_set(h);
  if (!s) return FALSE;
  const DeviceInterface *d = interface_of(*s, data);
  if (!d) return FALSE;
  std::basic_string<C> path;
  conv(d->path, path);
  // Example: a 10-character path gives 4 + 11 = 15 bytes for the A form and 4 + 11*2 = 26 for the
  // W form. The DevicePath offset is 4 here, right after the DWORD cbSize.
  DWORD need = DWORD(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(C));
  // Faulty drivers: a path that fills its buffer without a NUL, and a
  // required size that is the fault's error value.
  bool unterminated = fault("setupapi.detail_unterminated").has_value();
  // Under this fault both the reported size and the copy at the end lose one character, so the
  // copied path ends without its NUL.
  if (unterminated) need -= DWORD(sizeof(C));
  // The required size is reported before the buffer is checked. A first call with a null detail
  // therefore learns the size and fails with ERROR_INSUFFICIENT_BUFFER.
  if (required) *required = need;
  // Only the reported size is replaced. `need`, which the check and the copy use, keeps the real
  // value.
  if (auto bogus = fault("setupapi.detail_size")) {
    if (required) *required = *bogus;
  }
  if (!detail) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize must equal the fixed struct size. The buffer's real length comes in `size`.
  if (detail->cbSize != sizeof(Detail)) {
    set_error(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (size < need) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // This fault is checked after every other test, so the call fails even with a buffer that was
  // large enough.
  if (auto e = fault("setupapi.get_detail")) {
    set_error(*e);
    return FALSE;
  }
  // Copies the path plus its NUL, or without the NUL when the unterminated fault shortened `need`.
  memcpy(detail->DevicePath, path.c_str(), need - offsetof(Detail, DevicePath));
  return TRUE;
}

// Converts UTF-8 to wide, then to the ANSI code page. Both converters return `out` so that they
// match the pointer type that get_detail takes.
const std::string &narrow_path(const std::string &in, std::string &out) { return out = to_ansi(from_utf8(in)); }
const std::wstring &wide_path(const std::string &in, std::wstring &out) { return out = from_utf8(in); }

}  // namespace

extern "C" {

// The enumerator and window arguments are ignored; the A and W forms build the same set.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *guid, PCSTR, HWND, DWORD flags) { return get_class_devs(guid, flags); }
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *guid, PCWSTR, HWND, DWORD flags) { return get_class_devs(guid, flags); }

// `index` counts only the interfaces that match `guid` (all of them for a null guid), while
// Reserved records the position in the whole set. Example: a set [X, Y, X] asked for X with index
// 1 gives i = 2 and Reserved = 2.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA, const GUID *guid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
  auto s = info_set(h);
  if (!s) return FALSE;
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    set_error(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (auto e = fault("setupapi.enum_interfaces")) {
    set_error(*e);
    return FALSE;
  }
  std::string want = guid ? guid_string(*guid) : "";
  DWORD seen = 0;
  for (size_t i = 0; i < s->interfaces.size(); ++i) {
    if (guid && !iequals(s->interfaces[i].guid, want)) continue;
    // The post-increment compares the count of earlier matches with index, then counts this match.
    if (seen++ != index) continue;
    parse_guid(s->interfaces[i].guid, &data->InterfaceClassGuid);
    // Flags is SPINT_ACTIVE whatever the interface's `present` value is.
    data->Flags = SPINT_ACTIVE;
    data->Reserved = i;
    return TRUE;
  }
  // An index past the last match gives ERROR_NO_MORE_ITEMS, which ends a caller's enumeration
  // loop.
  set_error(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA) {
  return get_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, char>(h, data, detail, size, required, narrow_path);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA) {
  return get_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, wchar_t>(h, data, detail, size, required, wide_path);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  // Only a handle that info_set recognises as a device information set is closed.
  if (!info_set(h)) return FALSE;
  return CloseHandle(h);
}

}  // extern "C"
