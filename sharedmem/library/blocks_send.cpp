// Blocks and segmented send: buffers with a 16-byte head, shared blocks of
// the own pool for what fits one block, heap blocks sent as a series of
// shared blocks for what does not.
#include <stdlib.h>
#include <string.h>

#include "sharedmem/library/vmlink_internal.h"

namespace {

// About 39 s of pauses (10 ms, growing by 1 ms every 100 tries): a pool that
// stays full that long is not going to drain for this caller.
const int kMallocTries = 2000;

void write_head(ULONG_PTR head_addr, int kind, int len, int num, int total) {
  volatile int *h = reinterpret_cast<volatile int *>(head_addr);
  h[0] = kind;
  h[1] = len;
  h[2] = num;
  h[3] = total;
}

// What a buffer handed to a send is, read once from its head.
struct sent_buffer {
  bool shared;      // a block of the handle's own pool
  LONG capacity;    // payload bytes it was allocated for
  ULONG_PTR head;
};

// False (with the message) when the buffer cannot carry len bytes.
bool inspect_buffer(HANDLE handle, void *buf, int len, sent_buffer *out) {
  out->head = ULONG_PTR(buf) - HEAD_SIZE;
  handle_pools pools;
  memset(&pools, 0, sizeof(pools));
  pools_of(handle, &pools);
  const volatile int *h = reinterpret_cast<const volatile int *>(out->head);
  out->shared = pools.tx.holds(out->head, HEAD_SIZE);
  out->capacity = h[1];
  if (!out->shared && h[0] != HEAD_KIND_HEAP) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input pAddr is not a buffer of vmlinkMalloc, kind %d!\n", int(h[0]));
    return false;
  }
  if (len > out->capacity ||
      (out->shared && !pools.tx.holds(out->head, ULONG_PTR(HEAD_SIZE) + ULONG_PTR(len)))) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input len %d is more than the block holds (%d)!\n", len, int(out->capacity));
    return false;
  }
  return true;
}

// Hands a block of the own pool to the driver: 1, or 0.
int transmit(HANDLE handle, ULONG_PTR head, int size) {
  input_tx_info in;
  memset(&in, 0, sizeof(in));
  in.addr = ULONGLONG(head);
  in.len = size;
  send_output_info_t out;
  out.status = XFER_OK;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_TX, &in, sizeof(in), &out, sizeof(out), &got);
  if (e == 0) return 1;
  if (e != ERROR_INVALID_HANDLE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_TX failed, ErrorCode[%d]\n", int(out.status));
  }
  return 0;
}

// One segment: its head and payload copied into a new shared block, sent.
int WriteExact(HANDLE handle, const packet_head_t *head, const void *payload, int size) {
  if (!head || !payload) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input buf is Null!\n");
    return 0;
  }
  void *block = vmlinkMalloc(handle, size - HEAD_SIZE);
  if (!block) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl vmlinkMalloc failed len[%d]\n", size);
    return 0;
  }
  ULONG_PTR block_head = ULONG_PTR(block) - HEAD_SIZE;
  memcpy(block, payload, size_t(size - HEAD_SIZE));
  write_head(block_head, HEAD_KIND_SHARED, head->len, head->num, head->total);
  return transmit(handle, block_head, size);
}

}  // namespace

void *vmlinkMalloc(HANDLE handle, int len) {
  if (!handle_is_usable(handle)) return nullptr;
  if (len <= 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] The size of memory should > 0!\n");
    return nullptr;
  }
  LONG block = tx_block_size();
  if (block <= 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkGetMaxSize failed\n");
    return nullptr;
  }
  if (len > block) {
    auto *p = static_cast<char *>(malloc(size_t(len) + HEAD_SIZE));
    if (!p) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] Malloc Len %d failed\n", int(unsigned(len) + HEAD_SIZE));
      return nullptr;
    }
    write_head(ULONG_PTR(p), HEAD_KIND_HEAP, len, 0, len);
    return p + HEAD_SIZE;
  }
  if (ULONG_PTR kept = take_unsent_block(handle, len)) {
    write_head(kept, HEAD_KIND_SHARED, len, 0, len);
    return reinterpret_cast<void *>(kept + HEAD_SIZE);
  }
  handle_pools pools;
  memset(&pools, 0, sizeof(pools));
  pools_of(handle, &pools);
  DWORD pause = 10;
  for (int tries = 0;;) {
    LONG in = len + HEAD_SIZE;
    malloc_output_info_t out;
    memset(&out, 0, sizeof(out));
    DWORD got = 0;
    DWORD e = DeviceIoControlSync(handle, IOCTL_GET_FREE_MEM, &in, sizeof(in), &out, sizeof(out), &got);
    if (e == 0) {
      ULONG_PTR head = ULONG_PTR(out.addr);
      if (ULONGLONG(head) != out.addr || !pools.tx.holds(head, ULONG_PTR(HEAD_SIZE) + ULONG_PTR(len))) {
        VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc IOCTL_GET_FREE_MEM failed ErrorCode is %d\n", BAD_OFFSET);
        return nullptr;
      }
      write_head(head, HEAD_KIND_SHARED, len, 0, len);
      return reinterpret_cast<void *>(head + HEAD_SIZE);
    }
    if (e == ERROR_INVALID_HANDLE) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc invalid handle 0x%p\n", (void *)handle);
      return nullptr;
    }
    switch (out.status) {
      case POOL_EXHAUSTED:
      case ELEM_ALLOC_FAILED:
        ++tries;
        if (tries % 100 == 0) ++pause;
        if (tries % 1000 == 0) {
          VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_GET_FREE_MEM failed iShmemSize[%d] iCount:%d\n",
                int(in), tries);
        }
        if (tries >= kMallocTries) {
          VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc gave up after %d tries, iShmemSize[%d]\n", tries, int(in));
          return nullptr;
        }
        Sleep(pause);
        continue;
      case REMOTE_APP_EXIT:
        VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc IOCTL_GET_FREE_MEM failed REMOTE_APP_EXIT\n");
        return nullptr;
      case LOCAL_APP_EXIT:
        VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc IOCTL_GET_FREE_MEM failed LOCAL_APP_EXIT\n");
        return nullptr;
      case EVTCHN_NOT_READY:
        VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc IOCTL_GET_FREE_MEM failed evt chn not ready\n");
        return nullptr;
      default:
        VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc IOCTL_GET_FREE_MEM failed ErrorCode is %d\n", int(out.status));
        return nullptr;
    }
  }
}

int vmlinkSend(HANDLE handle, void *buf, int len) {
  if (!handle_is_usable(handle)) return 0;
  if (!buf) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input pAddr is Null!\n");
    return 0;
  }
  if (len <= 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input len is <= 0!\n");
    return 0;
  }
  LONG block = tx_block_size();
  if (block <= 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkGetMaxSize failed\n");
    return 0;
  }
  sent_buffer b;
  if (!inspect_buffer(handle, buf, len, &b)) return 0;
  // The receiver takes a message's blocks as one unbroken series: another
  // thread's block in between would break both messages.
  send_turn turn(handle);
  if (b.shared) {
    write_head(b.head, HEAD_KIND_SHARED, len, 0, len);
    return transmit(handle, b.head, len + HEAD_SIZE);
  }
  // A heap block goes out as copies in shared blocks; one that fits one
  // block goes as a single segment.
  const char *payload = static_cast<const char *>(buf);
  int count = len / block + (len % block ? 1 : 0);
  for (int i = 0; i < count; ++i) {
    packet_head_t h;
    h.kind = HEAD_KIND_SHARED;
    h.num = i;
    h.len = (i == count - 1) ? len - i * block : block;
    h.total = i == 0 ? len : h.len;
    if (!WriteExact(handle, &h, payload + size_t(i) * size_t(block), h.len + HEAD_SIZE)) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] WriteExact failed\n");
      return 0;
    }
  }
  if (!vmlinkFreeMem(handle, buf)) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkFreeMem failed\n");
    return 0;
  }
  return 1;
}

int vmlinkSendTo(HANDLE handle, int own_port, int peer_port, void *buf, int len) {
  if (!handle_is_usable(handle)) return 0;
  LONG block = tx_block_size();
  if (peer_port < 0 || own_port < 0 || len <= 0 || len > block - HEAD_SIZE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input peerPort or ownPort error, len: %d!\n", len);
    return 0;
  }
  if (!buf) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input pAddr is Null!\n");
    return 0;
  }
  sent_buffer b;
  if (!inspect_buffer(handle, buf, len, &b)) return 0;
  if (!b.shared) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input pAddr is not a shared block!\n");
    return 0;
  }
  input_sendTo_info in;
  memset(&in, 0, sizeof(in));
  in.ulOwnPort = unsigned(own_port);
  in.peer_port = unsigned(peer_port);
  in.addr = ULONGLONG(b.head);
  in.len = len;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_SEND_TO, &in, sizeof(in), nullptr, 0, &got);
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_SEND_TO failed, GetLastErrorCode[%lu]\n",
          (unsigned long)e);
    return 0;
  }
  VMLOG(LOG_KIND_INFO, L" [INFO] vmlinkSendTo ownPort %d to peerPort %d successfully\n", own_port, peer_port);
  return 1;
}
