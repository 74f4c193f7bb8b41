/*
 * Reads a registry string into a zeroed buffer so that it always stays NUL-terminated.
 */
#include "common/install_state/registry_text.h"

#include <string.h>

LSTATUS ReadRegistryText(HKEY key, const char *name, char *buffer, DWORD size) {
  memset(buffer, 0, size);
  DWORD bytes = size - 1;
  DWORD type = 0;
  LSTATUS st = RegQueryValueExA(key, name, NULL, &type, reinterpret_cast<BYTE *>(buffer), &bytes);
  // Cleared again so that a failed query never leaves partial text behind.
  if (st != ERROR_SUCCESS) memset(buffer, 0, size);
  return st;
}
