#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "setup/paths.h"

bool join_path(char *out, const char *folder, const char *name) {
  int n = snprintf(out, MAX_PATH, "%s\\%s", folder, name);
  return n > 0 && n < MAX_PATH;
}

void strip_backslash(char *path) {
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '\\') path[len - 1] = 0;
}

bool own_folder(char *out) {
  memset(out, 0, MAX_PATH);
  DWORD n = GetModuleFileNameA(NULL, out, MAX_PATH);
  char *slash = n > 0 && n < MAX_PATH ? strrchr(out, '\\') : NULL;
  if (!slash) {
    // Windows XP leaves a path that does not fit unterminated.
    out[0] = 0;
    return false;
  }
  *slash = 0;
  return true;
}
