/*
 * Opens the BIOS description key read-only and reports a Xen guest only when its
 * SystemManufacturer text starts with the three bytes "Xen"; a failed open or read answers FALSE.
 */
#include <windows.h>

#include <string.h>

#include "common/install_state/registry_text.h"
#include "common/win_holders.h"
#include "monitor/service/platform_check.h"

BOOL IsXenPlatform() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\BIOS\\", 0, KEY_READ, key.out()) !=
      ERROR_SUCCESS)
    return FALSE;
  char manufacturer[256];
  if (ReadRegistryText(key.get(), "SystemManufacturer", manufacturer, sizeof(manufacturer)) != ERROR_SUCCESS)
    return FALSE;
  return strncmp(manufacturer, "Xen", 3) == 0;
}
