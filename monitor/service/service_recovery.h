// The service's recovery: the monitor ends its own process on purpose (a
// lost store connection, a request the store never answers, the Windows 2000
// build after a hibernation or a power action), and the service control
// manager starts it again.
#pragma once
#include <windows.h>
#include <winsvc.h>

// Three restarts, 10 s after a failure each, the failure count reset after a
// day without failures. A failure is logged as "ChangeServiceConfig2 failed
// (N)" through the build's logger; the result is ChangeServiceConfig2A's.
BOOL SetServiceRecovery(SC_HANDLE service);
