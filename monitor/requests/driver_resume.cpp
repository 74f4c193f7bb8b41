/*
 * Answers the host's driver resume, from a watcher thread or from the reporting thread's poll. The
 * sequence replays the advertisement burst, the last command result, resume flag "2", the running
 * flags, the guest feature and a snapshot fix-up, then runs the resume script.
 */
#include <windows.h>

#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_lookup.h"
#include "monitor/base/worker_thread.h"
#include "monitor/base/xs_string.h"
#include "monitor/network/advertisement_burst.h"
#include "monitor/reports/os_info.h"
#include "monitor/reports/running_flags.h"
#include "monitor/requests/command_result.h"
#include "monitor/requests/driver_resume.h"
#include "monitor/requests/resume_script.h"

namespace {

const char kResumeFlag[] = "control/zyr/driver-resume-flag";

void write_command_result(xenbus_handle h) {
  char result[kCommandResultSize];
  GetLastCommandResult(result, sizeof(result));
  xb_write(h, "control/zyr/command_result", result);
}

void snapshot_fixup(xenbus_handle h, const char *function) {
  XsString vss(xb_read(h, "control/zyr/vss_flag"));
  // An ENOENT read of vss_flag while snapagent.exe runs is logged as a resume from hibernate or
  // snapshot, and the flag is then written as "0".
  if (vss.is("ENOENT") && getProcessIdByName("snapagent.exe")) {
    WriteDebugLog(function, __LINE__, "Resume from hibernate or snapshot.");
    xb_write(h, "control/zyr/vss_flag", "0");
  }
}

}  // namespace

int WaitForAdapterReport(xenbus_handle h) {
  for (int read = 0; read < 11; ++read) {
    XsString vif(xb_read(h, "control/zyr/vif"));
    if (ReadShared(&g_disable_exinfo)) return 1;
    // A value containing '[' counts as a report, as do "0" and "error". Anything else waits
    // another second, for about 11 s in all.
    if (vif.get() && (strchr(vif.get(), '[') || vif.is("0") || vif.is("error"))) return 1;
    Sleep(1000);
  }
  return 0;
}

void RunResumeSequence(xenbus_handle h, ResumeVariant variant) {
  const bool watch = variant == kResumeFromWatch;
  const char *function = watch ? "do_driver_resume" : "timing_monitor";
  SendAdvertisementBurst();
  // The watcher writes the flags only after vif shows a report. On a timeout it skips straight to
  // the resume script.
  if (!watch || WaitForAdapterReport(h)) {
    // The two variants write the command result and the resume flag in opposite order.
    if (watch) {
      WriteDebugLog(function, __LINE__, "Resume monitor.");
      write_command_result(h);
      xb_write(h, kResumeFlag, "2");
    } else {
      xb_write(h, kResumeFlag, "2");
      write_command_result(h);
    }
    SetRunningFlags(h);
    char feature[sizeof(g_guestFeature)];
    CopyGuestFeature(feature, sizeof(feature));
    if (feature[0]) xb_write(h, "control/zyr/guest_feature", feature);
    snapshot_fixup(h, function);
  }
  RunResumeScript(function, watch ? "file is not exist." : "File is not exist.");
}

unsigned __stdcall do_driver_resume(void *arg) {
  xenbus_handle watch = static_cast<xenbus_handle>(arg);
  xenbus_handle request = open_xenbus_device();
  if (request == INVALID_HANDLE_VALUE) {
    GW_LOG("Can not open xenstore.");
    EndMonitorProcess();
  }
  // Clearing the flag at start means only a "1" written later starts a resume.
  xb_write(request, kResumeFlag, "0");
  char event[XS_MSG_SIZE];
  for (;;) {
    memset(event, 0, sizeof(event));
    if (xb_wait_event(watch, event) != 0) break;
    // Events for other paths on the watch connection are skipped.
    if (!strstr(event, kResumeFlag)) continue;
    XsString flag(xb_read(request, kResumeFlag));
    if (flag.is("1")) RunResumeSequence(request, kResumeFromWatch);
  }
  CloseHandle(watch);
  CloseHandle(request);
  return 0;
}
