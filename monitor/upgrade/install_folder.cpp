#include <windows.h>

#include <io.h>
#include <stdio.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/upgrade/install_folder.h"

const char *const kInstallFolders[2] = {"C:\\Program Files\\Hollinpack", "C:\\Program Files (x86)\\Hollinpack"};

int FindInstalledProgram(const char *function, const char *name, char *out, SystemFiles *held) {
  for (const char *folder : kInstallFolders) {
    char bin[MAX_PATH], failed[MAX_PATH];
    int n = snprintf(bin, sizeof(bin), "%s\\bin", folder);
    int m = snprintf(out, MAX_PATH, "%s\\%s", bin, name);
    if (n <= 0 || m <= 0 || m >= MAX_PATH || _access(out, 0) != 0) continue;
    // The program is started by its path: held, with every folder on the
    // way, so that none can be pointed elsewhere before it has started.
    if (!HoldSystemFolder(bin, held, failed) && strcmp(failed, bin) != 0) {
      WriteDebugLog(function, __LINE__, "%s lies below %s, which is not protected; it is not run.", out, failed);
      continue;
    }
    if (held->folders != 0 && HoldSystemFile(held, name, kProgramFile | kOnlyOursMayWrite, NULL, NULL)) return 1;
    held->Release();
    WriteDebugLog(function, __LINE__, "%s is not protected; it is not run.", out);
  }
  out[0] = '\0';
  return 0;
}
