// What the library's files share: the logger, the one request function, the
// block sizes, the packet head and the handles' pool mappings.
#pragma once
#include <windows.h>

#include "sharedmem/include/vmbridge_ioctl.h"
#include "sharedmem/library/vmlink.h"

// ---- logging (library_log.cpp) ----
enum { LOG_KIND_ERROR = 1, LOG_KIND_WARNING = 2, LOG_KIND_INFO = 3 };
// Writes one line to C:\vmlink.log or the event log as VMLINK_LOG_FILE and
// VMLINK_LOG_LEVEL say; never fails the caller, keeps GetLastError().
void PrintLog(int line, int kind, const wchar_t *format, ...);
void ReportLogEvent(const wchar_t *line, int kind, int level);
#define VMLOG(kind, ...) PrintLog(__LINE__, (kind), __VA_ARGS__)

// ---- devices (device_open.cpp) ----
// The device count from the registry, or -1.
int GetDevNumFromRegistry(void);
// The interface class of a device id; all zero outside 0..20.
GUID DeviceIDtoGUID(unsigned int id);
// 1 with the path of the present device of that class, or 0.
int GetDevicePathByGuid(const GUID &guid, wchar_t (&path)[128]);

// ---- requests (device_request.cpp) ----
// Sends one request and waits for it: 0, or the Win32 error.
DWORD DeviceIoControlSync(HANDLE handle, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                          DWORD *returned);
// The handle rule of every export: false (and the message) for 0 and -1.
bool handle_is_usable(HANDLE handle);

// ---- block sizes (sizes.cpp) ----
// Largest payload of a block, set whole by each successful open; 0 before.
extern volatile LONG TxBlockSize;
extern volatile LONG RxBlockSize;
LONG tx_block_size(void);
LONG rx_block_size(void);

// ---- the 16-byte head in front of every buffer (packet_head.cpp) ----
#pragma pack(push, 4)
typedef struct _packet_head_t {
  int kind;   // 1 a block of the own pool, 0 a heap block
  int len;    // payload bytes in this block
  int num;    // segment number
  int total;  // message length (single block, first segment), else len
} packet_head_t;
#pragma pack(pop)
static_assert(sizeof(packet_head_t) == 16, "packet_head_t");
enum { HEAD_KIND_HEAP = 0, HEAD_KIND_SHARED = 1, HEAD_SIZE = 16 };

// A message the library reassembles is at most this long: a peer's total is
// never allocated beyond it.
#define VMLINK_MAX_MESSAGE 0x10000000

// One mapped pool of a handle, as the driver reported it at open.
struct pool_range {
  ULONG_PTR base;
  ULONG len;
  // True when [addr, addr + size) lies wholly in the pool.
  bool holds(ULONG_PTR addr, ULONG_PTR size) const {
    return addr >= base && size <= len && addr - base <= ULONG_PTR(len) - size;
  }
};

// The head of a block received from the peer, read once from the receive
// pool and checked: 0, or a nonzero reason (the head is then not to be used).
enum head_fault {
  HEAD_OK = 0,
  HEAD_OUTSIDE_POOL,  // the head itself is not in the receive pool
  HEAD_BAD_LENGTHS,   // len or total not above 0
  HEAD_LEN_OVER_TOTAL,
  HEAD_LEN_OVER_BLOCK,  // len above the receive block size
  HEAD_PAYLOAD_OUTSIDE_POOL,
  HEAD_TOTAL_TOO_LARGE,
};
int read_received_head(const pool_range &rx, ULONG_PTR head_addr, LONG rx_block, packet_head_t *out);

// ---- handles' pools (handle_pools.cpp) ----
struct handle_pools {
  pool_range tx;  // the own pool: blocks from IOCTL_GET_FREE_MEM
  pool_range rx;  // the peer's pool: received blocks
};
// Remembers the mappings of a newly opened handle; false when no memory is left for them.
bool remember_pools(HANDLE handle, const handle_pools &pools);
void forget_pools(HANDLE handle);
// The mappings of an open handle; false for a handle not opened here.
bool pools_of(HANDLE handle, handle_pools *out);
// True when addr lies in a pool of any open handle other than `handle`.
bool in_other_handle_pool(HANDLE handle, ULONG_PTR addr);
// A block of the own pool given back unsent, kept for the next allocation of
// a similar size: false when the handle keeps as many as it may.
bool keep_unsent_block(HANDLE handle, ULONG_PTR head_addr, LONG len);
// A kept block for a payload of len bytes (the head's address), or 0.
ULONG_PTR take_unsent_block(HANDLE handle, LONG len);
// Holds a handle's turn to send for its scope: the blocks of one message
// go out one after another, with no other message's blocks between them.
// Nothing is held for a handle not opened here.
class send_turn {
 public:
  explicit send_turn(HANDLE handle);
  ~send_turn();
  send_turn(const send_turn &) = delete;
  send_turn &operator=(const send_turn &) = delete;

 private:
  CRITICAL_SECTION *lock_;
};
