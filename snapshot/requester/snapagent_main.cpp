/*
 * Clears control/zyr/vss_flag to "0", then serves snapshot requests until the watch fails.
 */
#include <windows.h>

#include "snapshot/requester/snapagent.h"

int main(void) {
  set_vss_flag("0");
  do_watch_snap();
  return 0;
}
