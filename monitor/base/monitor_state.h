// Monitor-wide state that the loops and threads share: plain 32-bit values,
// each written by one party at a time and read by the others without a lock.
#pragma once
#include <windows.h>
#include <winsvc.h>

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

// The service record g_ServiceStatus is changed, read and handed to the
// service control manager only under its own lock: the control handler runs
// on the dispatcher's thread while the loops poll the state.
// The current state, which every loop polls.
DWORD GetServiceState();
// Sets the current state without reporting it (-d and -p have no service).
void SetServiceState(DWORD state);
// The handle that reports go through, once service_main has registered.
void SetServiceStatusHandle(SERVICE_STATUS_HANDLE handle);
// Fills the whole record: own-process service type 0x30, `state`, shutdown
// the only control accepted, exit codes, check point and wait hint 0.
void InitServiceStatus(DWORD state);
// Sets the current state (and a Win32 exit code of 0 when `clear_exit_code`)
// and reports the record: SetServiceStatus's result.
BOOL ReportServiceState(DWORD state, bool clear_exit_code);
// Reports the record unchanged.
BOOL ReportServiceStatus();
