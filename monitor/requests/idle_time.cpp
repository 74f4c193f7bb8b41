/*
 * Counts the user's idle seconds on a worker thread and reports them to the host. Each 5-second
 * tick adds 5 to g_idleTime. Under a global named mutex, the tick then looks in a shared
 * file-mapping section for the text "active"; if it is there, the tick zeroes the count and clears
 * the section. After releasing the mutex, the tick writes the count to the store unless
 * g_disable_exinfo is set. That write is plain until a single probe shows the host accepts
 * acknowledged writes.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/xs_string.h"
#include "monitor/reports/build_differences.h"
#include "monitor/requests/idle_time.h"
#include "monitor/requests/shared_sections.h"

volatile LONG g_idleTime = 0;
volatile LONG g_idleAckWrite = 0;
volatile LONG g_idleAckProbed = 0;

void SetWindowsSystemFlag(xenbus_handle h) {
  if (xb_write(h, "control/zyr/windows_flag", "1") != 0) GW_LOG("SetWindowsSystemFlag failed.");
}

void WriteIdleTime(xenbus_handle h) {
  char text[100];
  // The LONG is read as a DWORD, so it is printed as an unsigned number.
  snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(static_cast<DWORD>(ReadShared(&g_idleTime))));
  // A build without acknowledged writes has no probe either: it writes
  // plainly whatever the host offers.
  const ReportBuild *build = g_reportBuild;
  int r;
  if (ReadShared(&g_idleAckWrite) && build->acknowledgedWrite) {
    r = build->acknowledgedWrite(h, "control/zyr/hibernate/idletime", text);
  } else {
    r = xb_write(h, "control/zyr/hibernate/idletime", text);
    // The exchange ensures the probe runs at most once per process, even with concurrent callers,
    // and only after a plain write. Only a probe result of 1 switches later writes to the
    // acknowledged form.
    if (build->upgradeStrategyProbe && InterlockedExchange(&g_idleAckProbed, 1) == 0 &&
        build->upgradeStrategyProbe(h) == 1)
      WriteShared(&g_idleAckWrite, 1);
  }
  if (r == -1) printf("xb_write error ... \n");
}

BOOL IdleTick(HANDLE mutex, volatile char *view, xenbus_handle h) {
  // The count rises before the mutex is tried, so a skipped tick still counts: 10 becomes 15 even
  // when AcquireSectionMutex fails.
  InterlockedExchangeAdd(&g_idleTime, 5);
  if (!AcquireSectionMutex(mutex)) return FALSE;
  // Activity found under the mutex resets the count to 0, and the section text is emptied so the
  // same "active" is not counted twice.
  if (SectionHolds(view, "active")) {
    WriteShared(&g_idleTime, 0);
    WriteSectionText(view, "");
  }
  // Release before the store write: the tray program waits on this mutex.
  ReleaseMutex(mutex);
  if (!ReadShared(&g_disable_exinfo)) WriteIdleTime(h);
  return TRUE;
}

unsigned __stdcall get_idle_time_thread(void *) {
  HandleHolder mutex(OpenOrCreateMutex("Global\\UserIdleMutexFlag"));
  if (!mutex.valid()) {
    printf("OpenOrCreateMutex error ... \n");
    return 0;
  }
  HandleHolder section(OpenOrCreateFileMapping("Global\\UserIdleFileMappingObject"));
  if (!section.valid()) {
    GW_LOG("OpenOrCreateFileMapping error.");
    return 0;
  }
  volatile char *view = static_cast<volatile char *>(MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, kSharedSectionSize));
  if (!view) {
    printf("Could not map view of file (%lu).\n", static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  HandleHolder connection(open_xenbus_device());
  if (!connection.valid()) {
    printf("open_xenbus_device error ... \n");
    UnmapViewOfFile(const_cast<char *>(view));
    return 0;
  }
  // The loop has no exit; the holders and the mapped view last until the process ends.
  for (;;) {
    Sleep(5000);
    IdleTick(mutex.get(), view, connection.get());
  }
}
