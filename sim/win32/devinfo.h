// Device information sets, shared by the SetupAPI families: the interfaces of
// a SetupDiGetClassDevs set, the device elements of a created list, and the
// device install parameters of the set and of each element.
#pragma once
#include <setupapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sim/win32/sim_win32.h"

namespace sim {

// Device install parameters, kept in the form of the narrow record.
struct InstallParams : SP_DEVINSTALL_PARAMS_A {
  InstallParams() : SP_DEVINSTALL_PARAMS_A() { cbSize = sizeof(SP_DEVINSTALL_PARAMS_A); }
};

struct DevInfoElement {
  ULONG_PTR id = 0;  // SP_DEVINFO_DATA.Reserved: unique in the process, so another set's element is refused
  std::string instance_id;
  GUID class_guid{};
  DWORD dev_inst = 0;
  InstallParams params;
};

struct DevInfoSet : Object {
  std::vector<DeviceInterface> interfaces;
  std::vector<DevInfoElement> devices;
  InstallParams params;                 // the set's own, used when no element is named
};

// The set behind h; sets ERROR_INVALID_HANDLE and gives null when h is none.
inline std::shared_ptr<DevInfoSet> info_set(HDEVINFO h) {
  auto s = get<DevInfoSet>(h);
  if (!s) set_error(ERROR_INVALID_HANDLE);
  return s;
}

}  // namespace sim
