// Receive and reassembly: single blocks handed over where they lie in the
// peer's pool, segmented messages copied into one heap buffer, and every
// buffer given back to where it came from.
#include <stdlib.h>
#include <string.h>

#include "sharedmem/library/vmlink_internal.h"

namespace {

// RX_FAILED and RX_TIMED_OUT are also the -1 and -2 that vmlinkRecv returns unchanged.
enum rx_result { RX_GOT = 0, RX_FAILED = -1, RX_TIMED_OUT = -2 };

// One IOCTL_RX: the received block's head address, or why there is none.
int receive_block(HANDLE handle, ULONG timeout, bool later_segment, ULONG_PTR *head) {
  recv_info_t out;
  memset(&out, 0, sizeof(out));
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_RX, &timeout, sizeof(timeout), &out, sizeof(out), &got);
  if (e == ERROR_INVALID_HANDLE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_RX ERROR_INVALID_HANDLE\n");
    return RX_FAILED;
  }
  if (e != 0 && out.status == XFER_TIMEOUT) {
    if (later_segment) {
      VMLOG(LOG_KIND_INFO, L" [WARNING] DeviceIoControl IOCTL_RX timeout\n");
    } else {
      VMLOG(LOG_KIND_INFO, L" [ERROR] DeviceIoControl IOCTL_RX timeout\n");
    }
    return RX_TIMED_OUT;
  }
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_RX failed, ErrorCode[%d]\n", int(out.status));
    return RX_FAILED;
  }
  *head = ULONG_PTR(out.addr);
  // On a 32-bit build, an address the pointer cannot hold becomes 0 rather than a truncated
  // address.
  if (ULONGLONG(*head) != out.addr) *head = 0;
  return RX_GOT;
}

// Returns a received block to the VM that owns it: 1, or 0.
int give_back(HANDLE handle, ULONG_PTR head) {
  // The head's address, widened to 64 bits, is the request's input. out.status is preset so the
  // failure log shows XFER_OK unless the driver writes another status.
  ULONGLONG in = ULONGLONG(head);
  send_output_info_t out;
  out.status = XFER_OK;
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &in, sizeof(in), &out, sizeof(out), &got);
  if (e == 0) return 1;
  if (e != ERROR_INVALID_HANDLE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_NOTIFY_PEER_PUT_FREE_MEM failed, ErrorCode[%d]\n",
          int(out.status));
  }
  return 0;
}

// A block whose head cannot be used is still given back when it lies in the
// receive pool, so that the peer's pool does not lose it.
void give_back_if_ours(HANDLE handle, const pool_range &rx, ULONG_PTR head) {
  if (rx.holds(head, HEAD_SIZE)) give_back(handle, head);
}

// Both 0 and -1 send a wait of 0, the value vmlinkAcceptTimeout also sends for 0xFFFFFFFF.
ULONG request_timeout(int timeout_ms) { return (timeout_ms == 0 || timeout_ms == -1) ? 0 : ULONG(timeout_ms); }

}  // namespace

int vmlinkRecv(HANDLE handle, void **out, int timeout_ms) {
  if (!handle_is_usable(handle)) return -1;
  if (!out) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input addr is NULL!\n");
    return -1;
  }
  handle_pools pools;
  memset(&pools, 0, sizeof(pools));
  // For a handle not opened here, the ranges stay zero, so every head check fails with
  // HEAD_OUTSIDE_POOL.
  pools_of(handle, &pools);
  const LONG block = rx_block_size();
  const ULONG timeout = request_timeout(timeout_ms);
  ULONG_PTR first = 0;
  packet_head_t h;
  int fault = HEAD_OK, r = RX_GOT;
  // Skips leftovers: each valid head numbered above 0 is logged and given back, and the next block
  // is awaited with the same wait.
  for (;;) {
    r = receive_block(handle, timeout, false, &first);
    if (r != RX_GOT) return r;
    fault = read_received_head(pools.rx, first, block, &h);
    // A message starts with segment 0: a later segment here is what is left
    // of a message whose series broke, and no message of its own.
    if (fault != HEAD_OK || h.num == 0) break;
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkRecv dropped segment %d of a broken message, len:%d\n", h.num, h.len);
    give_back(handle, first);
  }
  // A head outside the pool is never given back. HEAD_BAD_LENGTHS is tested only after the head
  // proved to lie in the pool, so it does go back. Later faults go straight back for the same
  // reason.
  if (fault == HEAD_OUTSIDE_POOL || fault == HEAD_BAD_LENGTHS) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkRecv error total %d, len:%d, num:%d\n", h.total, h.len, h.num);
    give_back_if_ours(handle, pools.rx, first);
    return -1;
  }
  if (fault != HEAD_OK) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkRecv bad head total %d, len:%d, num:%d\n", h.total, h.len, h.num);
    give_back(handle, first);
    return -1;
  }
  // A message that fits one block is handed over in place in the peer's pool, without a copy.
  // vmlinkFreeMem gives it back because it lies in the receive pool.
  if (h.total == h.len) {
    *out = reinterpret_cast<void *>(first + HEAD_SIZE);
    return h.total;
  }
  // A segmented message starts with a full block. Since len is below total here, the first copy
  // needs no room check.
  if (h.len != block) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Segment packet size error Head->len %d\n", h.len);
    give_back(handle, first);
    return -1;
  }
  const int total = h.total;
  // read_received_head caps total at VMLINK_MAX_MESSAGE, so total + HEAD_SIZE cannot overflow.
  auto *msg = static_cast<char *>(malloc(size_t(total) + HEAD_SIZE));
  if (!msg) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkMalloc size %d memory error\n", total);
    give_back(handle, first);
    return -1;
  }
  packet_head_t own;
  // vmlinkFreeMem receives msg + HEAD_SIZE, finds HEAD_KIND_HEAP in this head and frees msg.
  own.kind = HEAD_KIND_HEAP;
  own.len = total;
  own.num = 0;
  own.total = total;
  memcpy(msg, &own, sizeof(own));
  char *payload = msg + HEAD_SIZE;
  memcpy(payload, reinterpret_cast<const void *>(first + HEAD_SIZE), size_t(h.len));
  give_back(handle, first);
  // For example, total 10000 and block 4096 give 3 segments, the last 1808 bytes long; total 8192
  // gives 2 full segments.
  const int segments = total / block + (total % block ? 1 : 0);
  const int last_len = total % block ? total % block : block;
  for (int k = 1; k < segments; ++k) {
    ULONG_PTR next = 0;
    r = receive_block(handle, timeout, true, &next);
    // Copied blocks were already given back, so a failure here only frees msg. Segments still
    // queued are dropped by the skip loop of the next call.
    if (r != RX_GOT) {
      free(msg);
      return r;
    }
    if (next == 0) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] recv_addr is Null!\n");
      free(msg);
      return -1;
    }
    packet_head_t s;
    fault = read_received_head(pools.rx, next, block, &s);
    // HEAD_TOTAL_TOO_LARGE is tested last in read_received_head, so a segment carrying it has
    // passed every length and pool check. Its total is not used.
    if (fault != HEAD_OK && fault != HEAD_TOTAL_TOO_LARGE) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkRecv bad head total %d, len:%d, num:%d\n", s.total, s.len, s.num);
      give_back_if_ours(handle, pools.rx, next);
      free(msg);
      return -1;
    }
    if (s.num != k) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] Shouldn't happen: Recv encount error num %d", s.num);
      give_back(handle, next);
      free(msg);
      return -1;
    }
    // Middle segments must be full blocks and the last exactly last_len, which keeps every copy
    // inside msg.
    int want = (k == segments - 1) ? last_len : block;
    if (s.len != want) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] Shouldn't happen: Recv count %d error len %u", k, unsigned(s.len));
      give_back(handle, next);
      free(msg);
      return -1;
    }
    // In the example, k = 2 copies 1808 bytes at offset 8192; the min with room still bounds the
    // copy at the end of msg.
    size_t at = size_t(k) * size_t(block);
    size_t room = size_t(total) - at;
    memcpy(payload + at, reinterpret_cast<const void *>(next + HEAD_SIZE), size_t(s.len) < room ? size_t(s.len) : room);
    // A block that cannot be given back is only logged; the message still completes.
    if (!give_back(handle, next)) VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkFreeMem failed");
  }
  *out = payload;
  return total;
}

int vmlinkRecvFrom(HANDLE handle, int *peer_port, void **out, int timeout_ms) {
  if (!handle_is_usable(handle)) return -1;
  if (!peer_port) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input peerPort error!\n");
    return -1;
  }
  if (!out) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input addr error!\n");
    return -1;
  }
  handle_pools pools;
  memset(&pools, 0, sizeof(pools));
  pools_of(handle, &pools);
  ULONG timeout = request_timeout(timeout_ms);
  recvFrom_info_t info;
  memset(&info, 0, sizeof(info));
  DWORD got = 0;
  DWORD e = DeviceIoControlSync(handle, IOCTL_RECV_FROM, &timeout, sizeof(timeout), &info, sizeof(info), &got);
  if (e == ERROR_INVALID_HANDLE) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_RECV_FROM ERROR_INVALID_HANDLE\n");
    return -1;
  }
  if (e != 0 && info.status == XFER_TIMEOUT) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_RECV_FROM timeout\n");
    return -2;
  }
  if (e != 0) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] DeviceIoControl IOCTL_RECV_FROM failed, ErrorCode[%d]\n", int(info.status));
    return -1;
  }
  // The length is the peer's: the datagram must lie in the receive pool.
  ULONG_PTR head = ULONG_PTR(info.addr);
  int len = info.len;
  // Refuses a truncated 32-bit address, a length outside 1..rx_block_size(), or a datagram
  // reaching past the receive pool.
  if (ULONGLONG(head) != info.addr || len <= 0 || len > rx_block_size() ||
      !pools.rx.holds(head, ULONG_PTR(HEAD_SIZE) + ULONG_PTR(len))) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] vmlinkRecvFrom bad datagram, len %d\n", len);
    give_back_if_ours(handle, pools.rx, head);
    return -1;
  }
  *peer_port = info.peer_port;
  *out = reinterpret_cast<void *>(head + HEAD_SIZE);
  int first_word = 0;
  // The first four payload bytes are copied, not read through an int pointer. This happens only
  // for the log line, and only when the datagram holds them.
  if (len >= int(sizeof(first_word))) memcpy(&first_word, reinterpret_cast<const void *>(head + HEAD_SIZE), 4);
  VMLOG(LOG_KIND_INFO, L" [INFO] vmlinkRecvFrom peerPort %d port is %d successfully\n", info.peer_port, first_word);
  return len;
}

int vmlinkFreeMem(HANDLE handle, void *buf) {
  if (!handle_is_usable(handle)) return 0;
  if (!buf) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Input pAddr is Null!\n");
    return 0;
  }
  // Each buffer handed out here has its head HEAD_SIZE bytes before the payload.
  ULONG_PTR head = ULONG_PTR(buf) - HEAD_SIZE;
  handle_pools pools;
  memset(&pools, 0, sizeof(pools));
  pools_of(handle, &pools);
  // Where the buffer lies decides where it goes back: the kind in a received
  // head is the peer's to write and says nothing.
  if (pools.rx.holds(head, HEAD_SIZE)) return give_back(handle, head);
  // The length is read once from the head. It must keep the block inside the own pool before
  // keep_unsent_block keeps it.
  if (pools.tx.holds(head, HEAD_SIZE)) {
    const volatile int *h = reinterpret_cast<const volatile int *>(head);
    LONG len = h[1];
    if (len <= 0 || !pools.tx.holds(head, ULONG_PTR(HEAD_SIZE) + ULONG_PTR(len)) ||
        !keep_unsent_block(handle, head, len)) {
      VMLOG(LOG_KIND_ERROR, L" [ERROR] Free Mem Error: unsent block 0x%p not kept\n", buf);
      return 0;
    }
    return 1;
  }
  if (in_other_handle_pool(handle, head)) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Free Mem Error: 0x%p belongs to another handle\n", buf);
    return 0;
  }
  // Only a head marked HEAD_KIND_HEAP is freed; its address is what malloc returned in vmlinkRecv.
  int kind = *reinterpret_cast<const int *>(head);
  if (kind != HEAD_KIND_HEAP) {
    VMLOG(LOG_KIND_ERROR, L" [ERROR] Free Mem Error kind %d!\n", kind);
    return 0;
  }
  free(reinterpret_cast<void *>(head));
  return 1;
}
