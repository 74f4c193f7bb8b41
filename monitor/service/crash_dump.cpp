#include <windows.h>
#include <aclapi.h>
#include <dbghelp.h>
#include <sddl.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/service/crash_dump.h"

namespace {

// The dump holds the service's whole memory: only the local system account
// and the Administrators may read it, whatever the program's folder passes on.
const char kDumpSecurity[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Opens the dump file, without sharing, with its own protected DACL: a new
// file takes it at creation, one left from before (which CreateFile keeps
// with its old security) gets it before anything is written. The handle, or
// INVALID_HANDLE_VALUE with the last error set.
HANDLE create_dump_file(const char *name) {
  LocalHolder descriptor;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kDumpSecurity, SDDL_REVISION_1, descriptor.out(), NULL) ||
      !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present || !dacl)
    return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor.get();
  attributes.bInheritHandle = FALSE;
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, &attributes, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE || GetLastError() != ERROR_ALREADY_EXISTS) return file;
  DWORD error = SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                NULL, NULL, dacl, NULL);
  if (error == ERROR_SUCCESS) return file;
  CloseHandle(file);
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void CreateMiniDump(EXCEPTION_POINTERS *exPoint, const char *dumpFileName) {
  if (!exPoint || !dumpFileName) {
    WriteDebugLog("CreateMiniDump", __LINE__, "exPoint=%p, dumpFileName=%p.", static_cast<void *>(exPoint),
                  static_cast<const void *>(dumpFileName));
    return;
  }
  HANDLE file = create_dump_file(dumpFileName);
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
