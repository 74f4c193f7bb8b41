/*
 * Sends five rounds of neighbour advertisements 50 ms apart, starting and cleaning up Windows
 * Sockets around each do_send_ndp call; a failed start is logged and that round is skipped.
 */
#include <windows.h>
#include <winsock2.h>

#include "monitor/base/logging.h"
#include "monitor/network/advertisement_burst.h"
#include "monitor/network/neighbour_advertisement.h"

void SendAdvertisementBurst() {
  for (int round = 0; round < 5; ++round) {
    WSADATA data;
    int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error == 0) {
      do_send_ndp();
      WSACleanup();
    }
    else WriteDebugLog("do_send_ndp", __LINE__, "WSAStartup failed with error: %d.", error);
    Sleep(50);
  }
}
