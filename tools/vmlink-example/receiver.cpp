// vmlink_receiver PORT [COUNT]: waits on PORT of the first shared-memory
// device for a connection from the other VM and prints the first COUNT
// messages it receives (3 by default).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "sharedmem/library/vmlink.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vmlink_receiver PORT [COUNT]\n");
    return 2;
  }
  int port = atoi(argv[1]), count = argc > 2 ? atoi(argv[2]) : 3;
  HANDLE h = vmlinkDevOpen(1);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "receiver: no shared-memory device\n");
    return 1;
  }
  int rc = 1;
  if (vmlinkBindPort(h, port) == 1) {
    printf("receiver: waiting on port %d\n", port);
    fflush(stdout);
    if (vmlinkAccept(h) == 1) {
      printf("receiver: connected\n");
      rc = 0;
      for (int i = 0; i < count; ++i) {
        void *msg = nullptr;
        int n = vmlinkRecv(h, &msg, 30000);
        if (n < 0) {
          printf("receiver: %s\n", n == -2 ? "nothing more arrived" : "receive failed");
          rc = 1;
          break;
        }
        const char *text = static_cast<const char *>(msg);
        int shown = n < 60 ? n : 60;
        printf("receiver: %d bytes: %.*s%s\n", n, shown, text, n > shown ? "..." : "");
        vmlinkFreeMem(h, msg);
      }
    }
  }
  fflush(stdout);
  vmlinkDevClose(h);
  return rc;
}
