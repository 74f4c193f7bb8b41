// Monitor-wide state that the loops and threads share: plain 32-bit values,
// each written by one party at a time and read by the others without a lock.
#pragma once
#include <windows.h>
#include <winsvc.h>

// The service record; its current state is what every loop polls.
extern SERVICE_STATUS g_ServiceStatus;
extern SERVICE_STATUS_HANDLE g_ServiceStatusHandle;

// 1 for every option except -p, 0 in Windows PE mode.
extern volatile LONG g_normal_mode;
// Set when a hibernation was agreed; the next resume runs the resume script.
extern volatile LONG g_restartvda;
// Extended-report bit mask (control/zyr/exinfo_flag) and the periodic-report
// switch (control/zyr/disable_exinfo, nonzero: reports off).
extern volatile LONG g_exinfo;
extern volatile LONG g_disable_exinfo;

inline LONG ReadShared(volatile LONG *v) { return InterlockedCompareExchange(v, 0, 0); }
inline void WriteShared(volatile LONG *v, LONG value) { InterlockedExchange(v, value); }

inline DWORD GetServiceState() {
  return DWORD(ReadShared(reinterpret_cast<volatile LONG *>(&g_ServiceStatus.dwCurrentState)));
}
inline void SetServiceState(DWORD state) {
  WriteShared(reinterpret_cast<volatile LONG *>(&g_ServiceStatus.dwCurrentState), LONG(state));
}
