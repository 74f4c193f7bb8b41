// The crash filter: a full-memory dump "<program path>.dmp" beside the program.
#pragma once
#include <windows.h>

// Writes the dump file; failures are logged.
void CreateMiniDump(EXCEPTION_POINTERS *exPoint, const char *dumpFileName);
// The unhandled-exception filter: dumps and returns EXCEPTION_EXECUTE_HANDLER,
// so that the process ends.
LONG WINAPI ExceptionFilter(EXCEPTION_POINTERS *exPoint);
