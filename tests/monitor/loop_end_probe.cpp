// Runs the main loop on a main connection whose first wait fails, so that the
// loop ends at once, and lives on for a while: what the reporting thread does
// after the loop's end is then the store's to see.
#include <windows.h>

#include "monitor/service/main_loop.h"

int main() {
  do_watch_process(INVALID_HANDLE_VALUE);
  Sleep(20000);
  return 0;
}
