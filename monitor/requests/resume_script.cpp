#include <windows.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/path_protection.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_start.h"
#include "monitor/requests/resume_script.h"

namespace {

const char kResumeScriptFolder[] = "C:\\QX_TOOLS";
const char kResumeScriptPath[] = "C:\\QX_TOOLS\\qx_restartvda.bat";

}  // namespace

void RunResumeScript(const char *function, const char *missing_text) {
  if (InterlockedExchange(&g_restartvda, 0) == 0) return;
  // Held open without write sharing while the script starts, so that it
  // cannot be changed between the test and the start.
  HandleHolder script(
      CreateFileA(kResumeScriptPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
  if (!script.valid()) {
    WriteLogFile(missing_text);
    return;
  }
  // The script runs as LocalSystem from a folder that any user can create.
  if (!IsProtectedFromOthers(kResumeScriptFolder) || !IsProtectedFromOthers(kResumeScriptPath)) {
    WriteLogFile("vda_tools not started: C:\\QX_TOOLS or its script is not protected.");
    WriteDebugLog(function, __LINE__, "The resume script is not protected; it was not started.");
    return;
  }
  char cmd[MAX_PATH];
  char arguments[MAX_PATH + 16];
  if (!SystemProgramPath("cmd.exe", cmd)) return;
  snprintf(arguments, sizeof(arguments), "/c \"\"%s\"\"", kResumeScriptPath);
  WriteLogFile("start vda_tools");
  StartProgramHidden(cmd, arguments);
  WriteLogFile("end vda_tools");
}
