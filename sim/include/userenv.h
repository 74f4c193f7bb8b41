/* Group Policy refresh: recorded by the machine ("policy_refresh"). */
#pragma once
#include <windows.h>

SIM_BEGIN_C
BOOL WINAPI RefreshPolicy(BOOL bMachine);
SIM_END_C
