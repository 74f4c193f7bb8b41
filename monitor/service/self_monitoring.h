// The monitor watches its own handle count and working set.
#pragma once
#include <windows.h>

const DWORD kSelfHandleLimit = 513;              // 512 handles or fewer go on
const SIZE_T kSelfWorkingSetLimit = 314572800;   // 300 MiB or less goes on
const DWORD kSelfCheckPeriodMs = 600000;

// The own handle count, 0 on failure (logged).
DWORD get_process_handle();
// The own working set in bytes, 0 on failure (logged).
SIZE_T get_process_memory();
// Nonzero when either figure passes its limit.
int ResourcesExceedThreshold(DWORD handles, SIZE_T workingSet);
// Thread body: checks at once and then every 10 minutes; ends the process
// with exit code 1 when a limit is passed.
unsigned __stdcall do_self_monitoring(void *);
