// Sizes, statistics and the local domain's identity.
#include <string.h>

#include "sharedmem/library/vmlink_internal.h"

// Set whole by each successful open and read without a lock through the two functions below.
volatile LONG TxBlockSize = 0;
volatile LONG RxBlockSize = 0;

// InterlockedCompareExchange(x, 0, 0) stores 0 only when the value is already 0, so it acts as one
// atomic read of the current value.
LONG tx_block_size(void) { return InterlockedCompareExchange(&TxBlockSize, 0, 0); }
LONG rx_block_size(void) { return InterlockedCompareExchange(&RxBlockSize, 0, 0); }

int vmlinkGetMaxSize(HANDLE handle, unsigned int type) {
  if (!handle_is_usable(handle)) return -1;
  if (type != 0 && type != 1) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input iType error!\n");
    return -1;
  }
  LONG in = LONG(type);
  ULONG size = 0;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_GET_MAX_SIZE, &in, sizeof(in), &size, sizeof(size), &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_GET_MAX_SIZE failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    return -1;
  }
  // A size that does not hold a head, or does not fit the result, is no size.
  if (size <= HEAD_SIZE || size > 0x7FFFFFFFu) return -1;
  return int(size - HEAD_SIZE);
}

int zyrGetMemUtilInfo(HANDLE handle, mem_util_info_t *info) {
  if (!handle_is_usable(handle)) return -1;
  if (!info) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input Handle error!\n");
    return -1;
  }
  // The caller's struct is the output buffer; its version field is filled before the request.
  info->version = VMBRIDGE_MEM_UTIL_VERSION;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_GET_MEM_UTIL_INFO, nullptr, 0, info, sizeof(*info), &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_GET_MEM_UTIL_INFO failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    return -1;
  }
  return 0;
}

int zyrGetLoaclDomUuid(HANDLE handle, char *buf, int size) {
  if (!handle_is_usable(handle)) return -1;
  if (!buf) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input Handle error!\n");
    return -1;
  }
  if (size <= 0) return -1;
  DWORD got = 0;
  // The driver writes at most size bytes into buf; the returned byte count is not used.
  DWORD e = DeviceIoControlSync(handle, IOCTL_GET_LOCAL_DOM_UUID, nullptr, 0, buf, DWORD(size), &got);
  return e == 0 ? 0 : -1;
}
