/*
 * Reads the install state that selects Setup's flow, the installed version, and Setup's own
 * ProductVersion. The state comes from installflag and p2vflag under kInstallStateKey, and the
 * installed version comes from the same key. Each reader opens that key read-only in a KeyHolder,
 * so it closes on every return, and logs failed steps instead of stopping. Version buffers are
 * MAX_PATH bytes and stay zero-filled when nothing is read, which CompareVersionText treats as all
 * fields 0.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/install_state/install_state.h"
#include "common/install_state/registry_text.h"
#include "common/win_holders.h"
#include "setup/install_state.h"
#include "setup/setup_log.h"
#include "setup/system_dlls.h"

// Both values are read before either is tested, so installflag "true" gives 1 even when p2vflag is
// also "1". A value that fails to read is left empty and matches neither string.
int check_pvdriver() {
  KeyHolder key;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, KEY_READ, key.out());
  if (st != ERROR_SUCCESS) {
    WriteSetupLog("check_pvdriver:Open registry failed with %d", static_cast<int>(st));
    return 0;
  }
  char installflag[MAX_PATH], p2vflag[MAX_PATH];
  st = ReadRegistryText(key.get(), "installflag", installflag);
  if (st != ERROR_SUCCESS) WriteSetupLog("Query installflag registry value failed with %d", static_cast<int>(st));
  st = ReadRegistryText(key.get(), "p2vflag", p2vflag);
  if (st != ERROR_SUCCESS) WriteSetupLog("Query p2vflag registry value failed with %d", static_cast<int>(st));
  st = key.close();
  if (st != ERROR_SUCCESS) WriteSetupLog("check_pvdriver:close registry 2 failed with %d", static_cast<int>(st));
  if (strcmp(installflag, "true") == 0) return 1;
  if (strcmp(p2vflag, "1") == 0) return 2;
  return 0;
}

// Used for /checkinstall, where SetupMain returns 1 only when installflag is exactly "true". An
// unopenable key or an unread value gives false.
bool IsPVDriverInstalled() {
  KeyHolder key;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, KEY_READ, key.out());
  if (st != ERROR_SUCCESS) {
    WriteSetupLog("[IsPVDriverInstalled]:Open registry failed with %d", static_cast<int>(st));
    return false;
  }
  char installflag[MAX_PATH];
  st = ReadRegistryText(key.get(), "installflag", installflag);
  if (st != ERROR_SUCCESS)
    WriteSetupLog("[IsPVDriverInstalled]:Query installflag registry value failed with %d", static_cast<int>(st));
  bool installed = strcmp(installflag, "true") == 0;
  if (installed) WriteSetupLog("[IsPVDriverInstalled]:PV driver is already installed!");
  st = key.close();
  if (st != ERROR_SUCCESS) WriteSetupLog("[IsPVDriverInstalled]:close registry 2 failed with %d", static_cast<int>(st));
  if (!installed) WriteSetupLog("[IsPVDriverInstalled]:PV driver is not installed!");
  return installed;
}

void GetPVDriverVersion(char *version) {
  // version must hold MAX_PATH bytes; zeroing it first keeps it empty when the key cannot be
  // opened.
  memset(version, 0, MAX_PATH);
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    WriteSetupLog("[upgrade] open pvdriver version reg error");
  } else {
    char text[MAX_PATH];
    if (ReadInstalledVersion(key.get(), text) == ERROR_FILE_NOT_FOUND) {
      WriteSetupLog("[upgrade] get pvdriver version error");
      return;
    }
    memcpy(version, text, MAX_PATH);
  }
  WriteSetupLog("[upgrade] pvdriver version is %s", version);
}

void GetSetupVersion(char *version) {
  memset(version, 0, MAX_PATH);
  char path[MAX_PATH] = {0};
  DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
  // GetModuleFileNameA returns MAX_PATH when it cut the path, so the version functions get an
  // empty name instead of a partial one.
  if (n == 0 || n >= MAX_PATH) path[0] = 0;
  WriteSetupLog("[upgrade] setup path =%s", path);
  DWORD handle = 0;
  DWORD size = SysGetFileVersionInfoSize(path, &handle);
  if (size == 0) {
    WriteSetupLog("[upgrade] No VersionInfo. GetLastError = %d", static_cast<int>(GetLastError()));
    return;
  }
  void *block = malloc(size);
  if (!block) {
    WriteSetupLog("[upgrade] alloc memory failed\n");
    return;
  }
  memset(block, 0, size);
  if (SysGetFileVersionInfo(path, 0, size, block)) {
    struct Translation {
      WORD language;
      WORD code_page;
    } *translations = NULL;
    UINT length = 0;
    if (SysVerQueryValue(block, "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID *>(&translations), &length) &&
        translations) {
      for (UINT i = 0; i < length / sizeof(Translation); ++i) {
        char sub[64];
        // Each language/code-page pair builds one key, e.g. language 0x0409 with code page 0x04b0
        // gives "\\StringFileInfo\\040904b0\\ProductVersion".
        snprintf(sub, sizeof(sub), "\\StringFileInfo\\%04x%04x\\ProductVersion", unsigned(translations[i].language),
                 unsigned(translations[i].code_page));
        char *text = NULL;
        UINT chars = 0;
        if (!SysVerQueryValue(block, sub, reinterpret_cast<LPVOID *>(&text), &chars) || !text) continue;
        // The text lies in the block; copy no further than its stated length.
        size_t limit = chars < MAX_PATH - 1 ? chars : MAX_PATH - 1, n_copy = 0;
        while (n_copy < limit && text[n_copy]) ++n_copy;
        // Every pair with a ProductVersion overwrites version, so the last one in the list is
        // returned.
        memcpy(version, text, n_copy);
        version[n_copy] = 0;
      }
    }
  }
  free(block);
  WriteSetupLog("[upgrade] setup version is %s", version);
}

int CompareVersionText(const char *a, const char *b) {
  while (*a || *b) {
    unsigned long x = 0, y = 0;
    // A field stops growing once it reaches 100000000, so a long run of digits cannot overflow.
    for (; *a >= '0' && *a <= '9'; ++a) x = x < 100000000ul ? x * 10 + unsigned(*a - '0') : x;
    for (; *b >= '0' && *b <= '9'; ++b) y = y < 100000000ul ? y * 10 + unsigned(*b - '0') : y;
    if (x != y) return x < y ? -1 : 1;
    while (*a && *a != '.') ++a;
    while (*b && *b != '.') ++b;
    if (*a == '.') ++a;
    if (*b == '.') ++b;
  }
  return 0;
}
