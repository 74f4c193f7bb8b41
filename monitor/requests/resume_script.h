// The resume script C:\QX_TOOLS\qx_restartvda.bat, run once after a resume
// that followed an agreed hibernation.
#pragma once

// When g_restartvda is set, clears it (atomically: one caller wins) and runs
// the script, provided no one but the accounts common/protected_path trusts
// can change it or point its folder elsewhere; the script
// stays held until it has ended. `missing_text` goes to the text log when the
// script does not exist.
void RunResumeScript(const char *function, const char *missing_text);
