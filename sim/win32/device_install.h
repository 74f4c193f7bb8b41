// The device installer's side of a device installation, for tests that play
// it: the requests it sends to co-installers and what it makes of the install
// parameters afterwards.
#pragma once
#include <setupapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace sim {

struct DeviceInstallResult {
  DWORD error = NO_ERROR;         // the first failure of a co-installer, or NO_ERROR
  bool restart_required = false;  // DI_NEEDREBOOT or DI_NEEDRESTART was set
  bool started = false;           // the device was started (no DI_DONOTCALLCONFIGMG)
};

// Installs element `dev` of `set` as the device installer does for a device
// whose INF lists `coinstallers` ("file.dll,Entry", loaded from System32): each
// install request goes to every co-installer, then to the default class
// installer, then to the co-installers that asked for post-processing.
// Recorded as "device_install".
DeviceInstallResult install_device(HDEVINFO set, PSP_DEVINFO_DATA dev, const std::vector<std::string> &coinstallers);

}  // namespace sim
