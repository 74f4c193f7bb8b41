#include <windows.h>

#include <stdio.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_start.h"
#include "monitor/base/system_files.h"
#include "monitor/requests/resume_script.h"

namespace {

const char kResumeScriptFolder[] = "C:\\QX_TOOLS";
const char kResumeScriptName[] = "qx_restartvda.bat";
const char kResumeScriptPath[] = "C:\\QX_TOOLS\\qx_restartvda.bat";

}  // namespace

void RunResumeScript(const char *function, const char *missing_text) {
  if (InterlockedExchange(&g_restartvda, 0) == 0) return;
  // The script runs as LocalSystem from a folder that any user can create:
  // it, its folder and the way down to it are held, without write or delete
  // sharing, until the script has ended.
  SystemFiles held;
  char failed[MAX_PATH];
  if (!HoldSystemFolder(kResumeScriptFolder, &held, failed) ||
      !HoldSystemFile(&held, kResumeScriptName, kReadWhileRunning | kOnlyOursMayWrite, NULL, NULL)) {
    if (GetFileAttributesA(kResumeScriptPath) == INVALID_FILE_ATTRIBUTES) {
      WriteLogFile(missing_text);
      return;
    }
    WriteLogFile("vda_tools not started: C:\\QX_TOOLS or its script is not protected.");
    WriteDebugLog(function, __LINE__, "The resume script is not protected; it was not started.");
    return;
  }
  char cmd[MAX_PATH];
  char arguments[MAX_PATH + 16];
  if (!SystemProgramPath("cmd.exe", cmd)) return;
  snprintf(arguments, sizeof(arguments), "/c \"\"%s\"\"", kResumeScriptPath);
  WriteLogFile("start vda_tools");
  StartProgramHidden(cmd, arguments, &held);
  WriteLogFile("end vda_tools");
}
