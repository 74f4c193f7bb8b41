#include <windows.h>

#include <string.h>

#include "monitor/service/holders.h"
#include "monitor/service/platform_check.h"

BOOL IsXenPlatform() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\BIOS\\", 0, KEY_READ, key.out()) !=
      ERROR_SUCCESS)
    return FALSE;
  // Zero-filled and one byte short of the buffer: the text always ends in it.
  char manufacturer[256] = {0};
  DWORD size = 255;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), "SystemManufacturer", NULL, &type, reinterpret_cast<BYTE *>(manufacturer), &size) !=
      ERROR_SUCCESS)
    return FALSE;
  return strncmp(manufacturer, "Xen", 3) == 0;
}
