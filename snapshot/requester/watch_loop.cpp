// The requester's watch loop on control/zyr/storage_snapshot_flag.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "common/event_log/event_log.h"
#include "common/win_holders.h"
#include "snapshot/requester/snapagent.h"
#include "xenstore/xenbus.h"

namespace {

// One snapshot cycle: register, sequence, unregister. True when the sequence
// succeeded and the provider was unregistered.
bool run_snapshot_cycle(const provider_scripts &scripts) {
  if (run_process(scripts.register_script) < 0) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"register provider failed");
    // The host waits for an answer: a cycle that cannot start has failed.
    set_vss_flag("-1");
    return false;
  }
  set_vss_flag("1");
  bool ok = do_snapshot() == 0;
  if (run_process(scripts.unregister_script) < 0) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"unregister provider failed");
    return false;
  }
  return ok;
}

// Serves the request the flag holds now. After a successful cycle the flag is
// read again, so a request the host left meanwhile is served at once; after a
// failed one the loop waits for a fresh event, so a "1" left in place does
// not start cycle after cycle.
void serve_snapshot_requests(xenbus_handle r, const provider_scripts &scripts) {
  char *v = xb_read(r, SNAP_FLAG_KEY);
  while (v && is_snapshot_request(v)) {
    free(v);
    v = NULL;
    if (!run_snapshot_cycle(scripts)) break;
    v = xb_read(r, SNAP_FLAG_KEY);
  }
  free(v);
}

}  // namespace

bool is_snapshot_request(const char *value) { return strcmp(value, "1") == 0 || value[0] == '\0'; }

void do_watch_snap(void) {
  char ret[XS_MSG_SIZE];
  memset_s(ret, sizeof(ret), 0, sizeof(ret));
  HandleHolder w(open_xenbus_device());
  if (!w.valid()) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"Error: do_watch_snap can not open xenstore\n");
    return;
  }
  HandleHolder r(open_xenbus_device());
  if (!r.valid()) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"Error: failed to open xenstore\n");
    return;
  }
  provider_scripts scripts;
  if (choose_provider_scripts(&scripts) != 0) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"Error: cannot locate the provider scripts\n");
    return;
  }
  xb_watch(w.get(), SNAP_FLAG_KEY, "0");
  while (xb_wait_event(w.get(), ret) == 0) {
    if (strstr(ret, SNAP_FLAG_KEY)) serve_snapshot_requests(r.get(), scripts);
    memset_s(ret, sizeof(ret), 0, sizeof(ret));
  }
}
