#include "monitor/base/process_lookup.h"

// Windows Server 2003 refuses the newer, wider PROCESS_ALL_ACCESS.
const DWORD g_killProcessAccess = 0x1F0FFF;
