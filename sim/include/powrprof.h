/* Power management: the machine's sleep states. */
#pragma once
#include <winbase.h>

SIM_BEGIN_C
BOOLEAN WINAPI SetSuspendState(BOOLEAN bHibernate, BOOLEAN bForce, BOOLEAN bWakeupEventsDisabled);
SIM_END_C
