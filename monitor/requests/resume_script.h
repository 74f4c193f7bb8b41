// The resume script C:\QX_TOOLS\qx_restartvda.bat, run once after a resume
// that followed an agreed hibernation.
#pragma once
#include "monitor/base/path_protection.h"  // the protection test the script must pass

// When g_restartvda is set, clears it (atomically: one caller wins) and runs
// the script, provided it is protected; `missing_text` goes to the text log
// when the script does not exist.
void RunResumeScript(const char *function, const char *missing_text);
