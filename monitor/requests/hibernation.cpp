/*
 * Runs the guest side of the hibernation handshake on two threads. The watcher reads
 * control/zyr/hibernate_flag at each event: while the upgrade tray program runs it sets
 * g_hibernateFlag, and otherwise it waits 2 s and agrees itself unless a choice was made. Once a
 * second the mapping thread turns a pending flag into "hibernate_ready" in the shared section, and
 * turns the tray's "hibernate_start" into reading the choice and agreeing when none was made.
 */
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_lookup.h"
#include "monitor/base/worker_thread.h"
#include "monitor/base/xs_string.h"
#include "monitor/reports/build_differences.h"
#include "monitor/requests/hibernation.h"
#include "monitor/requests/idle_time.h"
#include "monitor/requests/shared_sections.h"

volatile LONG g_hibernateFlag = 0;

namespace {

const char kChooseFlag[] = "control/choose_flag";

// The handshake's log; the Windows 2000 build's threads log nothing.
void handshake_log(const char *function, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void handshake_log(const char *function, int line, const char *fmt, ...) {
  if (g_reportBuild->olderHandshake) return;
  char message[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  WriteDebugLog(function, line, "%s", message);
}

// The user has made no choice while the key holds anything but "0" or "1".
bool no_choice(const XsString &choice) { return choice.get() && !choice.is("0") && !choice.is("1"); }

// Agrees on the user's behalf: the resume after this hibernation runs the
// resume script when `resume_script`.
void agree(xenbus_handle h, const char *function, bool resume_script) {
  WriteShared(&g_idleTime, 0);
  // g_restartvda is set only when the caller asks for the resume script, and the older handshake's
  // mapping thread does not ask.
  if (resume_script) WriteShared(&g_restartvda, 1);
  // A failed write is only logged, and the caller is not told.
  if (xb_write(h, kChooseFlag, "1") != 0) handshake_log(function, __LINE__, "Write control/choose_flag failed.");
}

}  // namespace

void HandleHibernateRequest(xenbus_handle h) {
  XsString value(xb_read(h, "control/zyr/hibernate_flag"));
  if (!value.get()) {
    handshake_log("do_watch_hibernation", __LINE__, "Read control/zyr/hibernate_flag failed.");
    return;
  }
  if (!value.is("1")) {
    handshake_log("do_watch_hibernation", __LINE__, "The value of control/zyr/hibernate_flag is not 1, is %s.",
                  value.get());
    return;
  }
  // With the tray program running, the decision passes to it through the mapping thread, which
  // picks up g_hibernateFlag within about a second.
  if (getProcessIdByName("QxZYRUpgrade.exe")) {
    handshake_log("do_watch_hibernation", __LINE__, "Set the g_hibernateFlag to notice the hibernate thread.");
    WriteShared(&g_hibernateFlag, 1);
    return;
  }
  handshake_log("do_watch_hibernation", __LINE__, "The pid of m_sUpgradeTrayProcessName is 0.");
  // Gives the user 2 s to choose. A "0" or "1" already written is kept, and an unreadable key
  // leads to no answer at all.
  Sleep(2000);
  XsString choice(xb_read(h, kChooseFlag));
  handshake_log("do_watch_hibernation", __LINE__, "The value of control/choose_flag is %s.",
                choice.get() ? choice.get() : "(null)");
  if (no_choice(choice)) agree(h, "do_watch_hibernation", true);
}

unsigned __stdcall do_watch_hibernation(void *watch_connection) {
  xenbus_handle watch = static_cast<xenbus_handle>(watch_connection);
  xenbus_handle requests = open_xenbus_device();
  if (requests == INVALID_HANDLE_VALUE) {
    if (g_reportBuild->olderHandshake) printf("do_watch_hibernation can not open xenstore\n");
    else GW_LOG("Can not open xenstore.");
    EndMonitorProcess();
  }
  char event[XS_MSG_SIZE];
  memset(event, 0, sizeof(event));
  while (xb_wait_event(watch, event) == 0) {
    // Only events naming the hibernate flag are handled, and the loop ends when a wait fails.
    if (strstr(event, "control/zyr/hibernate_flag")) HandleHibernateRequest(requests);
    memset(event, 0, sizeof(event));
  }
  CloseHandle(requests);
  CloseHandle(watch);
  return 0;
}

BOOL HibernationTick(HANDLE mutex, volatile char *view, xenbus_handle h, ChoiceLog *log) {
  if (!AcquireSectionMutex(mutex)) return FALSE;
  bool decide = false;
  // The flag is taken and cleared in one step, so each request set by the watcher reaches the
  // section once.
  if (InterlockedCompareExchange(&g_hibernateFlag, 0, 1) == 1) {
    handshake_log("create_hibernation_mapping_thread", __LINE__,
                  "Hibernate begin, the value of hibernate flag is 1 to notice the tray.");
    WriteSectionText(view, "hibernate_ready");
  } else {
    // A tick that has just written "hibernate_ready" does not look for "hibernate_start"; a later
    // tick does.
    decide = SectionHolds(view, "hibernate_start") != FALSE;
  }
  if (!decide) {
    ReleaseMutex(mutex);
    return TRUE;
  }
  // The choice is read without the mutex: the tray program waits on it. The
  // section is written only when it still says "hibernate_start".
  ReleaseMutex(mutex);
  XsString choice(xb_read(h, kChooseFlag));
  if (!no_choice(choice)) {
    const char *text = choice.get() ? choice.get() : "(null)";
    // Example: a choice that stays "0" across ticks is logged on the first tick only, while a
    // change to "1" or a null read is logged again. At most 63 characters are compared, the length
    // that is stored.
    if (!log->logged || strncmp(log->last, text, sizeof(log->last) - 1) != 0) {
      handshake_log("create_hibernation_mapping_thread", __LINE__,
                    "The value of control/choose_flag is  0 or 1 or null, is %s.", text);
      snprintf(log->last, sizeof(log->last), "%s", text);
      log->logged = TRUE;
    }
    return TRUE;
  }
  // Cleared so that a later "0" or "1" is logged again even when it matches the last one logged.
  log->logged = FALSE;
  if (!AcquireSectionMutex(mutex)) return FALSE;
  // Rechecked under the mutex because the tray may have changed the section while the choice was
  // being read.
  bool still = SectionHolds(view, "hibernate_start") != FALSE;
  if (still) WriteSectionText(view, "hibernate_init");
  ReleaseMutex(mutex);
  if (!still) return TRUE;
  handshake_log("create_hibernation_mapping_thread", __LINE__,
                "The user has not choose to cancel the hibernate request, agreed to hibernate.");
  agree(h, "create_hibernation_mapping_thread", !g_reportBuild->olderHandshake);
  return TRUE;
}

unsigned __stdcall create_hibernation_mapping_thread(void *) {
  const bool older = g_reportBuild->olderHandshake != FALSE;
  HandleHolder connection(open_xenbus_device());
  if (!connection.valid()) {
    handshake_log("create_hibernation_mapping_thread", __LINE__, "Get xenbus handle failed.");
    return 0;
  }
  HandleHolder mutex(OpenOrCreateMutex("Global\\HibernationMutexFlag"));
  if (!mutex.valid()) {
    printf("%s", older ? "m_hMutex is NULL ... \n" : "m_hMutex is NULL.\n");
    return 0;
  }
  HandleHolder section(OpenOrCreateFileMapping("Global\\HibernationFileMappingObject"));
  if (!section.valid()) {
    if (older) printf("m_hMapFile is NULL ... \n");
    return 0;
  }
  volatile char *view = static_cast<volatile char *>(MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, kSharedSectionSize));
  if (!view) {
    handshake_log("create_hibernation_mapping_thread", __LINE__, "Could not map view of file.");
    return 0;
  }
  ChoiceLog log;
  memset(&log, 0, sizeof(log));
  for (;;) {
    // Each pass sleeps first, so the first check comes a second after start. A FALSE tick is
    // ignored and tried again on the next pass.
    Sleep(1000);
    HibernationTick(mutex.get(), view, connection.get(), &log);
  }
}
