/* National language support: the machine's system default locale. */
#pragma once
#include <winbase.h>

SIM_BEGIN_C
LCID WINAPI GetSystemDefaultLCID(void);
SIM_END_C
