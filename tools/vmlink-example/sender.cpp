// vmlink_sender PORT MESSAGE...: connects to PORT of the other VM through
// the first shared-memory device and sends each MESSAGE; a MESSAGE of the
// form "@N" sends N bytes of text, segmented when larger than one block.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sharedmem/library/vmlink.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vmlink_sender PORT MESSAGE...\n");
    return 2;
  }
  HANDLE h = vmlinkDevOpen(1);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "sender: no shared-memory device\n");
    return 1;
  }
  int rc = 1;
  int own = vmlinkCreatePort(h);
  if (own >= 0 && vmlinkConnect(h, atoi(argv[1])) == 0) {
    printf("sender: port %d connected to port %s of the other VM\n", own, argv[1]);
    rc = 0;
    for (int i = 2; i < argc && rc == 0; ++i) {
      int len = argv[i][0] == '@' ? atoi(argv[i] + 1) : int(strlen(argv[i]));
      char *buf = len > 0 ? static_cast<char *>(vmlinkMalloc(h, len)) : nullptr;
      if (!buf) {
        rc = 1;
        break;
      }
      if (argv[i][0] == '@') {
        for (int k = 0; k < len; ++k) buf[k] = "large message "[k % 14];
      } else {
        memcpy(buf, argv[i], size_t(len));
      }
      if (vmlinkSend(h, buf, len) == 1) {
        printf("sender: sent %d bytes\n", len);
      } else {
        vmlinkFreeMem(h, buf);
        rc = 1;
      }
    }
  }
  fflush(stdout);
  // The receiver gives the blocks back while this end is still there.
  Sleep(2000);
  vmlinkDevClose(h);
  return rc;
}
