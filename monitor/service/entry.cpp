// The program's entry: one two-character option chooses between the
// foreground monitor, Windows PE mode, the service, and the service's
// installation and removal.
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_lookup.h"
#include "monitor/service/crash_dump.h"
#include "monitor/service/platform_check.h"
#include "monitor/service/service_control.h"
#include "monitor/service/startup.h"
#include "monitor/service/watchdog.h"

namespace {

const char kOwnProgram[] = "guestwatch.exe";

void usage(const char *program) {
  printf("Usage:\n");
  printf("  %s <options>\n", program);
  printf("\n");
  printf("Options:\n");
  printf(" -d run in foreground\n");
  printf(" -p run in winpe\n");
  printf(" -s run as service\n");
  printf(" -i install service\n");
  printf(" -u uninstall service\n");
  printf(" -o remove the old .NET service\n");
}

// -d and -p: only one monitor may run. The test does not rely on the order
// in which the system lists the processes: any other guestwatch.exe refuses.
int run_in_foreground(LONG normal_mode) {
  if (!IsOnlyProcessOfName(kOwnProgram)) {
    printf("Olny one guestwatch.exe process is permitted!");
    return 0;
  }
  SetServiceState(SERVICE_RUNNING);
  WriteShared(&g_normal_mode, normal_mode);
  do_monitoring();
  return 0;
}

int dispatchOption(char **argv) {
  DeleteLogFileWhenTooLarge();
  WriteShared(&g_normal_mode, 1);

  switch (argv[1][1]) {
    case 'd':
      return run_in_foreground(1);
    case 'p':
      return run_in_foreground(0);
    case 's':
      if (IsXenPlatform()) {
        SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(GUESTWATCH_SERVICE_NAME), service_main}, {NULL, NULL}};
        StartServiceCtrlDispatcherA(table);
      }
      return 0;
    case 'i':
      modifyWatchdogTimeout();
      installService();
      return 0;
    case 'o':
      removeOldService();
      return 0;
    case 'u': {
      deleteWatchdogKey();
      uninstallService();
      // The running monitor, never this process.
      DWORD other = getOtherProcessIdByName(kOwnProgram);
      if (other) killProcessById(other);
      return 0;
    }
    default:
      usage(argv[0]);
      return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc <= 1) {
    usage("Guestwatch");
    return 1;
  }
  if (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0' && argv[1][2] == '\0') {
    SetUnhandledExceptionFilter(ExceptionFilter);
    GW_LOG("SetUnhandledExceptionFilter OK!");
    return dispatchOption(argv);
  }
  usage(argv[0]);
  return 1;
}
