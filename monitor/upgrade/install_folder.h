// The tools' install folder, in which the health check looks for the maker's
// programs and from which its repairs run them, as LocalSystem.
#pragma once
#include "monitor/base/system_files.h"

// "C:\Program Files\Hollinpack", then "C:\Program Files (x86)\Hollinpack".
extern const char *const kInstallFolders[2];

// Finds the program `name` in the bin folder of the first install folder that
// has it and holds that bin folder, the way down to it and the program in
// `held`, to be started with it: 1 with the program's full path in out
// (MAX_PATH bytes), or 0 when none has it. A program whose bin folder, or
// which itself, is open to others, or below a folder that others could point
// elsewhere, is passed over (logged under `function`): on a guest whose
// Program Files is not on C:, any user can create these paths.
int FindInstalledProgram(const char *function, const char *name, char *out, SystemFiles *held);
