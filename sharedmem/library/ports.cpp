// Ports and connections: thin wrappers over the driver's port requests.
#include "sharedmem/library/vmlink_internal.h"

namespace {

// Upper bound on IOCTL_CONNECT requests in vmlinkConnect. The loop asks again only while each
// answer is a time-out, so any other error ends it after one request.
const int kConnectAttempts = 200;

// The driver's answer to a connect that saw no reply in its wait
// (STATUS_IO_TIMEOUT). A refusal (no peer, an unbound handle, a full ring)
// and a broken wait come back as other errors, and asking again would not
// change them.
bool is_connect_timeout(DWORD error) { return error == ERROR_SEM_TIMEOUT; }

// Sends the wait as the request's input and maps the driver's answer to the 1/0 result of both
// accept exports. A failure is logged with its Win32 error.
int accept_with(HANDLE handle, ULONG timeout) {
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_ACCEPT, &timeout, sizeof(timeout), nullptr, 0, &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_ACCEPT failed, GetLastErrorCode[%lu]\n", (unsigned long)e);
    return 0;
  }
  VMLOG(LOG_KIND_INFO, L" [INFO] vmlinkAccept 0x%p successfully\n", (void *)handle);
  return 1;
}

}  // namespace

// Negative ports are refused before any request is sent. The port goes to the driver as a LONG
// input.
int vmlinkBindPort(HANDLE handle, int port) {
  if (!handle_is_usable(handle)) return 0;
  if (port < 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input port error!\n");
    return 0;
  }
  LONG in = port;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_BIND_PORT, &in, sizeof(in), nullptr, 0, &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_BIND_PORT failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    return 0;
  }
  VMLOG(LOG_KIND_INFO, L" [INFO] vmlinkBindPort port %d successfully\n", port);
  return 1;
}

// Two requests in order: IOCTL_CREATE_PORT returns a port number, which is then bound to the same
// handle with IOCTL_BIND_PORT. A failure of either gives -1, and the port is returned only after
// both succeed.
int vmlinkCreatePort(HANDLE handle) {
  if (!handle_is_usable(handle)) return -1;
  LONG port = -1;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_CREATE_PORT, nullptr, 0, &port, sizeof(port), &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_CREATE_PORT failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    return -1;
  }
  LONG in = port;
  e = DeviceIoControlSync(handle, IOCTL_BIND_PORT, &in, sizeof(in), nullptr, 0, &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_BIND_PORT failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    return -1;
  }
  VMLOG(LOG_KIND_INFO, L" [INFO] vmlinkCreatePort %d successfully\n", int(port));
  return int(port);
}

// Only asks the driver for a free port number; unlike vmlinkCreatePort, nothing is bound.
int zyrGetFreePort(HANDLE handle) {
  if (!handle_is_usable(handle)) return -1;
  LONG port = -1;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_GET_FREE_PORT, nullptr, 0, &port, sizeof(port), &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_GET_FREE_PORT failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    return -1;
  }
  VMLOG(LOG_KIND_INFO, L" [INFO] zyrGetFreePort %d successfully\n", int(port));
  return int(port);
}

int vmlinkAccept(HANDLE handle) {
  if (!handle_is_usable(handle)) return 0;
  return accept_with(handle, 0);
}

int vmlinkAcceptTimeout(HANDLE handle, unsigned int timeout_ms) {
  if (!handle_is_usable(handle)) return 0;
  // 0xFFFFFFFF is sent as 0, the same wait vmlinkAccept sends; any other value passes through as
  // milliseconds.
  return accept_with(handle, timeout_ms == 0xFFFFFFFFu ? 0 : timeout_ms);
}

int vmlinkConnect(HANDLE handle, int peer_port) {
  if (!handle_is_usable(handle)) return -1;
  if (peer_port < 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input peerPort error!\n");
    return -1;
  }
  DWORD e = 0;
  // Each attempt sends the peer port again. The loop ends on success, on the first error that is
  // not a time-out, or after kConnectAttempts time-outs.
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    LONG in = peer_port;
    DWORD got = 0;
    e = DeviceIoControlSync(handle, IOCTL_CONNECT, &in, sizeof(in), nullptr, 0, &got);
    if (e == 0) {
      // Counts the timed-out attempts before this one: success on attempt 3 logs 2.
      if (attempt >= 2) {
        VMLOG(LOG_KIND_WARNING, L" [WARNING] DeviceIoControl IOCTL_CONNECT TimeOut %d times\n", attempt - 1);
      }
      VMLOG(LOG_KIND_INFO, L" [INFO] vmlinkConnect peerPort %d successfully\n", peer_port);
      return 0;
    }
    // A closed handle or an aborted wait does not heal by asking again.
    if (!is_connect_timeout(e)) break;
  }
  // e holds the last answer: ERROR_SEM_TIMEOUT when every attempt timed out, otherwise the error
  // that ended the loop.
  VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_CONNECT failed, GetLastErrorCode[%lu]\n", (unsigned long)e);
  return -1;
}
