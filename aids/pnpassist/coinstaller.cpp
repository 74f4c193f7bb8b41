/*
 * Runs as a co-installer callback: on a device install it reads the device's install parameters,
 * adds the reboot flags and writes them back, tracing each step to the debugger.
 */
#include <windows.h>

#include <setupapi.h>

#include "aids/pnpassist/coinstaller.h"

extern "C" DWORD CALLBACK CoRequireReboot(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context) {
  UNREFERENCED_PARAMETER(Context);
  OutputDebugStringA("CoRequireReboot");
  if (InstallFunction != DIF_INSTALLDEVICE) return NO_ERROR;
  OutputDebugStringA("  CoRequireReboot: DIF_INSTALLDEVICE");

  SP_DEVINSTALL_PARAMS_A params;
  ZeroMemory(&params, sizeof(params));
  params.cbSize = sizeof(SP_DEVINSTALL_PARAMS_A);
  // If the parameters cannot be read, nothing is changed and the installation goes on without a
  // reboot.
  if (!SetupDiGetDeviceInstallParamsA(DeviceInfoSet, DeviceInfoData, &params)) return NO_ERROR;
  OutputDebugStringA("  CoRequireReboot: SetupDiGetDeviceInstallParams");

  // Added to what the class installer and other co-installers set.
  params.Flags |= DI_NEEDREBOOT | DI_DONOTCALLCONFIGMG;
  if (SetupDiSetDeviceInstallParamsA(DeviceInfoSet, DeviceInfoData, &params))
    OutputDebugStringA("  CoRequireReboot: SetupDiSetDeviceInstallParams");
  return NO_ERROR;
}
