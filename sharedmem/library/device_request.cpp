// The handle rule of every export and the one function through which every
// export sends a request.
#include <windows.h>

#include <string.h>

#include "sharedmem/library/vmlink_internal.h"

namespace {

// Closes the request's event on every return of DeviceIoControlSync; a null handle from a failed
// CreateEventW is skipped.
struct event_holder {
  HANDLE h;
  explicit event_holder(HANDLE e) : h(e) {}
  ~event_holder() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

// Only null and INVALID_HANDLE_VALUE are refused here; any other value, a closed one included,
// fails later in the request.
bool handle_is_usable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input Handle error!\n");
    return false;
  }
  return true;
}

// Returns 0 on success or a Win32 error code; a pending request is waited on through its
// manual-reset event with GetOverlappedResult.
DWORD DeviceIoControlSync(HANDLE handle, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                          DWORD *returned) {
  event_holder event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.h) {
    DWORD e = GetLastError();
    VMLOG(LOG_KIND_ERROR, L" [ERROR] CreateEvent failed, dwIoControlCode[0x%x] dwError[%lu]\n", unsigned(code),
          (unsigned long)e);
    return e;
  }
  OVERLAPPED ov;
  memset(&ov, 0, sizeof(ov));
  ov.hEvent = event.h;
  DWORD got = 0;
  DWORD result = 0;
  if (DeviceIoControl(handle, code, in, in_size, out, out_size, &got, &ov)) {
    VMLOG(LOG_KIND_INFO, L" [INFO] DeviceIoControl completed synchronously\n");
  } else {
    result = GetLastError();
    if (result == ERROR_IO_PENDING) {
      result = GetOverlappedResult(handle, &ov, &got, TRUE) ? 0 : GetLastError();
    } else {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl ERROR occure, dwIoControlCode[0x%x] dwError[%lu]!!!\n",
            unsigned(code), (unsigned long)result);
    }
  }
  // The byte count is written whenever returned is given, failures included, where it stays 0 if
  // the call fails at once.
  if (returned) *returned = got;
  return result;
}
