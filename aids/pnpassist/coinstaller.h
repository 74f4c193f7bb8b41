// pnpassist: a device co-installer that makes the installation of its devices
// end with a reboot, the device not started before it.
#pragma once
#include <windows.h>

#include <setupapi.h>

// The co-installer entry. Adds DI_NEEDREBOOT and DI_DONOTCALLCONFIGMG to the
// install parameters on DIF_INSTALLDEVICE and passes every other request
// through untouched; always NO_ERROR, so it never fails an installation and
// never asks for post-processing. Keeps no state between calls.
extern "C" DWORD CALLBACK CoRequireReboot(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context);
