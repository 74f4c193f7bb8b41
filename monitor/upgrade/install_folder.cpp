#include <windows.h>

#include <io.h>
#include <stdio.h>

#include "monitor/base/logging.h"
#include "monitor/base/path_protection.h"
#include "monitor/upgrade/install_folder.h"

const char *const kInstallFolders[2] = {"C:\\Program Files\\Hollinpack", "C:\\Program Files (x86)\\Hollinpack"};

int FindInstalledProgram(const char *function, const char *name, char *out) {
  for (const char *folder : kInstallFolders) {
    char bin[MAX_PATH];
    int n = snprintf(bin, sizeof(bin), "%s\\bin", folder);
    int m = snprintf(out, MAX_PATH, "%s\\%s", bin, name);
    if (n <= 0 || m <= 0 || m >= MAX_PATH || _access(out, 0) != 0) continue;
    if (!IsProtectedFromOthers(bin) || !IsProtectedFromOthers(out)) {
      WriteDebugLog(function, __LINE__, "%s is not protected; it is not run.", out);
      continue;
    }
    // The program is started by its path: no folder on the way may be one
    // that someone else could point elsewhere after this test.
    char above[MAX_PATH];
    if (AreFoldersAboveProtected(bin, above)) return 1;
    WriteDebugLog(function, __LINE__, "%s lies below %s, which is not protected; it is not run.", out,
                  above[0] ? above : bin);
  }
  out[0] = '\0';
  return 0;
}
