// The resume script C:\QX_TOOLS\qx_restartvda.bat, run once after a resume
// that followed an agreed hibernation.
#pragma once

// When g_restartvda is set, clears it (atomically: one caller wins) and runs
// the script, provided it is protected; `missing_text` goes to the text log
// when the script does not exist.
void RunResumeScript(const char *function, const char *missing_text);
// 1 when the path is owned by SYSTEM or Administrators and no one else may
// write to it, replace it or change its security; else 0.
int IsProtectedFromOthers(const char *path);
