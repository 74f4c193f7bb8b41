// snapagent: waits for the host's snapshot request, registers the provider,
// runs the VSS backup sequence and reports in control/zyr/vss_flag.
#pragma once
#include <windows.h>

#include "snapshot/common/snapshot_keys.h"

#define VSS_FLAG_KEY "control/zyr/vss_flag"

// How long a registration script may run.
#define PROVIDER_SCRIPT_WAIT_MS 90000

// Writes control/zyr/vss_flag on a connection of its own; failures are
// event-logged.
void set_vss_flag(const char *value);

// The watch loop; returns when waiting for events fails.
void do_watch_snap(void);

// True when the flag's value asks for a snapshot: "1" or the empty value.
bool is_snapshot_request(const char *value);

// The registration scripts beside the program, chosen by the OS's bitness.
struct provider_scripts {
  WCHAR register_script[MAX_PATH];
  WCHAR unregister_script[MAX_PATH];
};
// 0, or -1 when the program's own folder cannot be told.
int choose_provider_scripts(provider_scripts *scripts);

// Runs a script through cmd.exe: 0 when it ended within the wait with exit
// code 0, -1 when it is missing, could not start, failed or outlived the
// wait. A script that outlived its wait is ended before the next one starts.
int run_process(const WCHAR *script);
// Ends a script left running by an earlier run_process, if any.
void end_lingering_script(void);

// One VSS backup pass over every local drive that is neither removable nor a
// CD-ROM; writes "0" or "-1" to control/zyr/vss_flag. 0 or -1.
int do_snapshot(void);

// CreateVssBackupComponents of the system's vssapi.dll, loaded into *vssapi
// (also on failure, if it loaded) and resolved at run time. The caller frees
// the library after releasing the components, whose code lives in it.
struct IVssBackupComponents;
HRESULT create_backup_components(HMODULE *vssapi, IVssBackupComponents **components);
