// Finding a device, counting the devices, opening and closing them.
#include <windows.h>
#include <setupapi.h>
#include <string.h>

#include "sharedmem/include/vmbridge_interface.h"
#include "sharedmem/library/vmlink_internal.h"

namespace {

// Releases a device-information set on every path.
struct devinfo_holder {
  // The set from SetupDiGetClassDevsW, or INVALID_HANDLE_VALUE when that call failed, in which
  // case the destructor has nothing to destroy.
  HDEVINFO set;
  explicit devinfo_holder(HDEVINFO s) : set(s) {}
  ~devinfo_holder() {
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  }
};

// Frees a LocalAlloc block when it leaves scope, so each early return of GetDevicePathByGuid
// releases the detail buffer; a null pointer, from a skipped or failed allocation, is left alone.
struct local_holder {
  HLOCAL p;
  explicit local_holder(HLOCAL q) : p(q) {}
  ~local_holder() {
    if (p) LocalFree(p);
  }
};

// The system's text of an error, without its line end; false when there is none.
bool system_text(DWORD error, wchar_t (&text)[512]) {
  // FormatMessageW writes at most 512 wide characters and returns the count without the
  // terminator, or 0 when the system has no text for the code; trailing carriage returns and line
  // feeds are then cut off one by one.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof(text) / sizeof(text[0]), nullptr);
  if (n == 0) return false;
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n')) text[--n] = 0;
  return true;
}

}  // namespace

// Reads a DWORD from the parameters key under HKEY_LOCAL_MACHINE; -1 when the key cannot be opened
// or the value cannot be read.
int GetDevNumFromRegistry(void) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"" VMBRIDGE_PARAMETERS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Can't open hKEY\n");
    return -1;
  }
  DWORD value = 0, size = sizeof(value), type = 0;
  LSTATUS r = RegQueryValueExW(key, L"" VMBRIDGE_DEV_NUMS_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                               &size);
  // The key is closed before the query result is checked, so it is closed on both paths.
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Can't find reg info\n");
    return -1;
  }
  return int(value);
}

// Gives the same count as GetDevNumFromRegistry, with an extra log line when the read fails.
int vmlinkGetDevNum(void) {
  int n = GetDevNumFromRegistry();
  if (n == -1) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Read register failed!\n");
    return -1;
  }
  return n;
}

// Ids 0 and 1 both give the first table entry, and id k gives entry k-1, so id 3 reads
// interface_guid_table[2]; ids above VMBRIDGE_MAX_DEVICES give a zeroed GUID, which vmlinkDevOpen
// refuses.
GUID DeviceIDtoGUID(unsigned int id) {
  GUID none;
  memset(&none, 0, sizeof(none));
  if (id > VMBRIDGE_MAX_DEVICES) return none;
  return interface_guid_table[id == 0 ? 0 : id - 1];
}

int GetDevicePathByGuid(const GUID &guid, wchar_t (&path)[128]) {
  // Only present devices that expose the interface are listed.
  devinfo_holder set(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (set.set == INVALID_HANDLE_VALUE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] SetupDiGetClassDevs failed\n");
    return 0;
  }
  SP_DEVICE_INTERFACE_DATA data;
  memset(&data, 0, sizeof(data));
  data.cbSize = sizeof(data);
  // Index 0: only the first interface of the class is used.
  if (!SetupDiEnumDeviceInterfaces(set.set, nullptr, &guid, 0, &data)) {
    wchar_t text[512];
    if (system_text(GetLastError(), text)) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] SetupDiEnumDeviceInterfaces failed: %ls\n", text);
    }
    VMLOG(LOG_KIND_ERROR, L" [ERROR] SetupDiEnumDeviceInterfaces failed\n");
    return 0;
  }
  DWORD need = 0;
  // This call passes no buffer and only learns the size needed; its result is not checked.
  SetupDiGetDeviceInterfaceDetailW(set.set, &data, nullptr, 0, &need, nullptr);
  // Allocating only when need covers the fixed detail record keeps the cbSize write and the
  // DevicePath read inside the block.
  local_holder detail_mem(need >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ? LocalAlloc(LMEM_FIXED, need) : nullptr);
  if (!detail_mem.p) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] failed to allocate memory\n");
    return 0;
  }
  auto *detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detail_mem.p);
  // cbSize is the size of the fixed record, not of the whole buffer.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set.set, &data, detail, need, nullptr, nullptr)) {
    wchar_t text[512];
    if (system_text(GetLastError(), text)) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] Error in SetupDiGetDeviceInterfaceDetail: %ls\n", text);
    }
    return 0;
  }
  // The path ends within the detail record, whatever it holds.
  const wchar_t *src = detail->DevicePath;
  // room counts the wide characters from DevicePath to the end of the need bytes, so the scan
  // below cannot run past the allocation when no terminator comes.
  size_t room = (need - (reinterpret_cast<const char *>(src) - static_cast<const char *>(detail_mem.p))) / sizeof(WCHAR);
  size_t n = 0;
  while (n < room && src[n]) ++n;
  // The path and its terminator must fit the 128 slots: n = 127 fits with path[127] = 0, while n =
  // 128 is refused.
  if (n >= room || n >= 128) return 0;
  memcpy(path, src, n * sizeof(WCHAR));
  path[n] = 0;
  return 1;
}

// Checks the device count, the id's GUID and the id 0 rule before touching the device; every
// failure after CreateFileW closes the handle through vmlinkDevClose.
HANDLE vmlinkDevOpen(unsigned int id) {
  wchar_t path[128];
  memset(path, 0, sizeof(path));
  int n = GetDevNumFromRegistry();
  if (n == -1) VMLOG(LOG_KIND_ERROR, L" [ERROR] Read register failed!\n");
  if (n <= 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] device number is %d, device open failed!\n", n);
    return INVALID_HANDLE_VALUE;
  }
  GUID guid = DeviceIDtoGUID(id);
  GUID none;
  memset(&none, 0, sizeof(none));
  if (memcmp(&guid, &none, sizeof(guid)) == 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] GUID is GUID_NULL, DeviceIDtoGUID failed!\n");
    return INVALID_HANDLE_VALUE;
  }
  // Id 0 is accepted only when the registry counts exactly one device.
  if (id == 0 && n != 1) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] id is NULL, device open failed!\n");
    return INVALID_HANDLE_VALUE;
  }
  if (GetDevicePathByGuid(guid, path) != 1) return INVALID_HANDLE_VALUE;
  // The handle is opened for overlapped I/O, and each request on it goes through
  // DeviceIoControlSync, which waits for completion.
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] CreateFile failed GetLastError[%d]\n", int(GetLastError()));
    return INVALID_HANDLE_VALUE;
  }
  // The sizes go into the process-wide values only once the open has
  // succeeded: a failed open leaves the values other handles rely on.
  int rx = vmlinkGetMaxSize(h, 1);
  if (rx <= 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Get RxBlockSize failed\n");
    vmlinkDevClose(h);
    return INVALID_HANDLE_VALUE;
  }
  int tx = vmlinkGetMaxSize(h, 0);
  if (tx <= 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Get TxBlockSize failed\n");
    vmlinkDevClose(h);
    return INVALID_HANDLE_VALUE;
  }
  // Where the pools lie in this process: every block address the driver or
  // the peer names is checked against them.
  mapped_addr_info_t info;
  memset(&info, 0, sizeof(info));
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(h, IOCTL_GET_MAPPED_ADDR, nullptr, 0, &info, sizeof(info), &got);
  handle_pools pools;
  pools.tx.base = ULONG_PTR(info.tx_mappedUserMem);
  pools.tx.len = info.tx_len;
  pools.rx.base = ULONG_PTR(info.rx_mappedUserMem);
  pools.rx.len = info.rx_len;
  // A short reply is refused, and so is an address that does not survive the round trip through
  // ULONG_PTR, as in a 32-bit process.
  if (e != 0 || got < sizeof(info) || ULONGLONG(pools.tx.base) != info.tx_mappedUserMem ||
      ULONGLONG(pools.rx.base) != info.rx_mappedUserMem) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_GET_MAPPED_ADDR failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    vmlinkDevClose(h);
    return INVALID_HANDLE_VALUE;
  }
  if (!remember_pools(h, pools)) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] no memory for the handle's record, device open failed!\n");
    vmlinkDevClose(h);
    return INVALID_HANDLE_VALUE;
  }
  // These values are shared by the process, so the last successful open sets them for every
  // handle.
  InterlockedExchange(&RxBlockSize, rx);
  InterlockedExchange(&TxBlockSize, tx);
  VMLOG(LOG_KIND_INFO, L" [INFO] vmlinkDevOpen 0x%p successfully\n", (void *)h);
  return h;
}

void vmlinkDevClose(HANDLE handle) {
  if (handle == nullptr) return;
  // The entry is cleared before the handle value is released, so it never names a value that the
  // system may already have given to another open.
  forget_pools(handle);
  if (!CloseHandle(handle)) {
    VMLOG(LOG_KIND_WARNING, L" [WARNING] closeDevice 0x%p failed\n", (void *)handle);
  } else {
    VMLOG(LOG_KIND_INFO, L" [INFO] closeDevice 0x%p successfully\n", (void *)handle);
  }
}
