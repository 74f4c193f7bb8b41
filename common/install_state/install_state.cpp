/*
 * Reads the installed tools version from the install-state key, preferring NewVersion over
 * VersionInfo.
 */
#include "common/install_state/install_state.h"

#include "common/install_state/registry_text.h"

const char kInstallStateKey[] = "SYSTEM\\Setup\\QuarnexPV";

LSTATUS ReadInstalledVersion(HKEY key, char (&version)[MAX_PATH]) {
  LSTATUS st = ReadRegistryText(key, "NewVersion", version);
  // Only a missing NewVersion falls back; other failures return as they are.
  if (st == ERROR_FILE_NOT_FOUND) st = ReadRegistryText(key, "VersionInfo", version);
  return st;
}
