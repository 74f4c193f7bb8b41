/*
 * Builds Setup's MAX_PATH paths: narrow and wide folder-plus-name joins that report a result too
 * long to fit, trailing-backslash trimming, and the folder of Setup's own program file.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "setup/paths.h"

bool join_path(char *out, const char *folder, const char *name) {
  int n = snprintf(out, MAX_PATH, "%s\\%s", folder, name);
  // snprintf returns the full length wanted, so MAX_PATH or more means out was cut.
  return n > 0 && n < MAX_PATH;
}

void strip_backslash(char *path) {
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '\\') path[len - 1] = 0;
}

bool join_wide_path(WCHAR *out, const WCHAR *folder, const WCHAR *name) {
  size_t folder_len = wcslen(folder), name_len = wcslen(name);
  size_t total = folder_len + 1 + name_len;
  // E.g. a 300-character total keeps 259 characters plus the terminator and returns false.
  size_t kept = total < MAX_PATH ? total : MAX_PATH - 1;
  for (size_t i = 0; i < kept; ++i)
    out[i] = i < folder_len ? folder[i] : i == folder_len ? L'\\' : name[i - folder_len - 1];
  out[kept] = 0;
  return total < MAX_PATH;
}

void strip_wide_backslash(WCHAR *path) {
  size_t len = wcslen(path);
  if (len > 0 && path[len - 1] == L'\\') path[len - 1] = 0;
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
