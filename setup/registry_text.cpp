/*
 * Reads a registry value into a zero-filled MAX_PATH buffer, keeping its last byte as terminator
 * and emptying it on failure.
 */
#include <string.h>

#include "setup/registry_text.h"

LSTATUS ReadRegistryText(HKEY key, const char *name, char (&text)[MAX_PATH]) {
  memset(text, 0, sizeof(text));
  DWORD size = sizeof(text) - 1;
  LSTATUS st = RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<LPBYTE>(text), &size);
  if (st != ERROR_SUCCESS) memset(text, 0, sizeof(text));
  return st;
}
