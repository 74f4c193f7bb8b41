// xsdemo: a guest program that makes one round trip through the XenStore
// client: it writes a key, reads it back, watches a key for the host's answer
// and reads the answer.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xenstore/xenbus.h"
#include "xenstore/xenbus_hooks.h"

void xb_log_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
}

void WriteDebugLog(const char *function, int line, const char *fmt, ...) {
  printf("%s[%d]: ", function, line);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
}

int main() {
  setvbuf(stdout, NULL, _IONBF, 0);
  xenbus_handle watch = open_xenbus_device();
  xenbus_handle req = open_xenbus_device();
  if (watch == INVALID_HANDLE_VALUE || req == INVALID_HANDLE_VALUE) {
    printf("guest: no XenBus device\n");
    return 1;
  }
  xb_write(req, "control/zyr/demo/request", "hello from the guest");
  char *back = xb_read(req, "control/zyr/demo/request");
  printf("guest: wrote and read back \"%s\"\n", back ? back : "(null)");
  free(back);
  xb_watch(watch, "control/zyr/demo/answer", "demo");
  char event[XS_MSG_SIZE];
  for (;;) {
    if (xb_wait_event(watch, event) != 0) break;
    char *answer = xb_read(req, "control/zyr/demo/answer");
    printf("guest: watch fired for %s, value \"%s\"\n", event, answer ? answer : "(null)");
    bool done = answer && strcmp(answer, "ENOENT") != 0;
    free(answer);
    if (done) break;
  }
  CloseHandle(watch);
  CloseHandle(req);
  return 0;
}
