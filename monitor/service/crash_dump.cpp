#include <windows.h>
#include <dbghelp.h>

#include <stdio.h>

#include "monitor/base/logging.h"
#include "monitor/service/crash_dump.h"

void CreateMiniDump(EXCEPTION_POINTERS *exPoint, const char *dumpFileName) {
  if (!exPoint || !dumpFileName) {
    WriteDebugLog("CreateMiniDump", __LINE__, "exPoint=%p, dumpFileName=%p.", static_cast<void *>(exPoint),
                  static_cast<const void *>(dumpFileName));
    return;
  }
  HANDLE file = CreateFileA(dumpFileName, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            NULL);
  if (file == INVALID_HANDLE_VALUE) {
    WriteDebugLog("CreateMiniDump", __LINE__, "CreateFile failed! errorCode is %u.",
                  static_cast<unsigned>(GetLastError()));
    return;
  }
  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = exPoint;
  info.ClientPointers = FALSE;
  if (MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, &info, NULL, NULL))
    WriteDebugLog("CreateMiniDump", __LINE__, "Create dump file for guestwatch success!");
  else
    WriteDebugLog("CreateMiniDump", __LINE__, "Create dump file for guestwatch failed! errorCode is %u.",
                  static_cast<unsigned>(GetLastError()));
  CloseHandle(file);
}

LONG WINAPI ExceptionFilter(EXCEPTION_POINTERS *exPoint) {
  char module[128] = {0};
  // One byte short: Windows XP and Server 2003 leave a path that fills the
  // buffer unterminated.
  GetModuleFileNameA(NULL, module, sizeof(module) - 1);
  char dumpName[128] = {0};
  // A longer path is cut.
  if (snprintf(dumpName, sizeof(dumpName), "%s.dmp", module) >= static_cast<int>(sizeof(dumpName)))
    dumpName[sizeof(dumpName) - 1] = '\0';
  CreateMiniDump(exPoint, dumpName);
  WriteDebugLog("ExceptionFilter", __LINE__, "ExceptionFilter exit!");
  return EXCEPTION_EXECUTE_HANDLER;
}
