// The Windows 2000 build's entry: one two-character option chooses between
// the foreground monitor, the service, and the service's installation and
// removal.
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_lookup.h"
#include "monitor/service/service_control.h"
#include "monitor/service/startup.h"
#include "monitor/service/watchdog.h"
#include "monitor/w2k/w2k_monitor.h"

namespace {

const char kOwnProgram[] = "guestwatch.exe";

void usage(const char *program) {
  printf("Usage:\n");
  printf("  %s <options>\n", program);
  printf("\n");
  printf("Options:\n");
  printf(" -d run in foreground\n");
  printf(" -s run as service\n");
  printf(" -i install service\n");
  printf(" -u uninstall service\n");
  printf(" -o remove the old .NET service\n");
}

}  // namespace

int dispatchOption(char **argv) {
  // Without the shell's folder the log is left alone.
  DeleteLogFileWhenTooLarge();

  switch (argv[1][1]) {
    case 'd':
      // Any other guestwatch.exe refuses, whatever order the system lists them in.
      if (!IsOnlyProcessOfName(kOwnProgram)) {
        printf("Olny one guestwatch.exe process is permitted!");
        return 0;
      }
      SetServiceState(SERVICE_RUNNING);
      do_monitoring();
      return 0;
    case 'i':
      disableUAC();
      modifyWatchdogTimeout();
      installService();
      return 0;
    case 'o':
      removeOldService();
      return 0;
    case 's': {
      SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(GUESTWATCH_SERVICE_NAME), service_main}, {NULL, NULL}};
      StartServiceCtrlDispatcherA(table);
      return 0;
    }
    case 'u': {
      deleteWatchdogKey();
      uninstallService();
      // The running monitor, never this process.
      DWORD other = getOtherProcessIdByName(kOwnProgram);
      if (other) killProcessById(other);
      enableUAC();
      return 0;
    }
    default:
      usage(argv[0]);
      return 1;
  }
}

int main(int argc, char **argv) {
  // Console lines go out as they are printed: the process ends without the
  // run-time library's clean-up, which would flush them.
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0' && argv[1][2] == '\0') return dispatchOption(argv);
  usage(argc > 1 ? argv[0] : "Guestwatch");
  return 1;
}
