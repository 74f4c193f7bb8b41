// The clock modes the host chooses in control/zyr/clock/mode: "sync" takes
// the host's time every 60 s and reports the guest's zone; "free" moves the
// clock by the offset the host hands out every 30 s.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// Thread bodies; the argument is the thread's own connection, closed when the
// thread ends (at once when the mode is not its own).
unsigned __stdcall do_syn_time(void *connection);
unsigned __stdcall do_free_time(void *connection);
unsigned __stdcall do_check_timezone(void *connection);

// One cycle of each, after its pause.
// Sets the system time from the host's when they are more than a second
// apart: 1 when it was set, else 0.
int SyncTimeOnce(xenbus_handle h);
// Moves the local clock by the host's offset of a second or more: 1 when it
// was moved, else 0.
int FreeTimeOnce(xenbus_handle h);
// Writes control/zyr/clock/rtc_timezone when the zone differs from
// *previous, then stores it there.
void CheckTimezoneOnce(xenbus_handle h, float *previous);
// More than one second between two times in 100 ns units.
int TimesDifferMoreThanASecond(LONGLONG host, LONGLONG system);
