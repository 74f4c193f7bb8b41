// The control codes of the shared-memory driver, their records and the
// status values the driver writes into them: what the driver and its client
// library share. Include <windows.h> (user mode) or <ntddk.h> (the driver)
// first. All fields are little-endian; a block address is a user-space
// address in the calling process.
#pragma once

#define FILE_DEVICE_VMBRIDGE 0x8765
// CTL_CODE(FILE_DEVICE_VMBRIDGE, function, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define VMBRIDGE_CTL_CODE(function) ((ULONG)((FILE_DEVICE_VMBRIDGE << 16) | ((function) << 2) | 2))

#define IOCTL_GET_MAPPED_ADDR VMBRIDGE_CTL_CODE(0x800)
#define IOCTL_GET_FREE_MEM VMBRIDGE_CTL_CODE(0x801)
#define IOCTL_TX VMBRIDGE_CTL_CODE(0x802)
#define IOCTL_RX VMBRIDGE_CTL_CODE(0x803)
#define IOCTL_NOTIFY_PEER_PUT_FREE_MEM VMBRIDGE_CTL_CODE(0x804)
#define IOCTL_BIND_PORT VMBRIDGE_CTL_CODE(0x805)
#define IOCTL_CREATE_PORT VMBRIDGE_CTL_CODE(0x806)
#define IOCTL_CONNECT VMBRIDGE_CTL_CODE(0x807)
#define IOCTL_GET_MAX_SIZE VMBRIDGE_CTL_CODE(0x808)
#define IOCTL_GET_FREE_PORT VMBRIDGE_CTL_CODE(0x809)
#define IOCTL_RECV_FROM VMBRIDGE_CTL_CODE(0x80A)
#define IOCTL_SEND_TO VMBRIDGE_CTL_CODE(0x80B)
#define IOCTL_GET_MEM_UTIL_INFO VMBRIDGE_CTL_CODE(0x80C)
#define IOCTL_ACCEPT VMBRIDGE_CTL_CODE(0x80D)
#define IOCTL_GET_LOCAL_DOM_UUID VMBRIDGE_CTL_CODE(0x80E)

// Status values of the records' status fields.
#define XFER_OK 0
#define XFER_TIMEOUT (-1)
#define XFER_WAIT_INTERRUPTED (-2)
#define EVTCHN_NOT_READY (-3)
#define APP_NOT_BOUND (-4)
#define BAD_INPUT_BUFFER (-5)
#define BAD_MEM_LEN (-6)
#define POOL_EXHAUSTED (-7)
#define BAD_OFFSET (-8)
#define KEY_FORMAT_FAILED (-9)
#define ELEM_ALLOC_FAILED (-10)
#define DEST_VM_ABSENT (-11)
#define SHUTTING_DOWN (-12)
#define LOCAL_APP_EXIT (-13)
#define REMOTE_APP_EXIT (-14)
#define RX_TOO_SLOW (-15)
#define UDP_MAP_REMOVE_FAILED (-16)

// The largest block IOCTL_GET_MAX_SIZE reports: 8 MiB less the block header.
#define VMBRIDGE_MAX_BLOCK_SIZE 0x7FFFE0u
// The only version of mem_util_info_t.
#define VMBRIDGE_MEM_UTIL_VERSION 2

#pragma pack(push, 1)
// IOCTL_GET_MAPPED_ADDR output.
typedef struct _mapped_addr_info_t {
  unsigned long long tx_mappedUserMem;  // the own pool in the caller
  unsigned int tx_len;
  unsigned int reserved1;
  unsigned long long rx_mappedUserMem;  // the peer's pool in the caller
  unsigned int rx_len;
  unsigned int reserved2;
} mapped_addr_info_t;

// IOCTL_GET_FREE_MEM output; its input is the signed 32-bit block length,
// the library's 16-byte head included.
typedef struct _malloc_output_info_t {
  unsigned long long addr;  // written on success only
  int status;
  int reserved;
} malloc_output_info_t;

// IOCTL_TX input.
typedef struct _input_tx_info {
  unsigned long long addr;  // as IOCTL_GET_FREE_MEM returned it
  int len;
  int reserved;
} input_tx_info;

// IOCTL_TX and IOCTL_NOTIFY_PEER_PUT_FREE_MEM output.
typedef struct _send_output_info_t {
  int status;
} send_output_info_t;

// IOCTL_RX output; its input is the unsigned 32-bit time-out in ms.
typedef struct _recv_info_t {
  unsigned long long addr;  // the block in the caller's mapping of the peer pool
  unsigned int reserved;
  int status;
} recv_info_t;

// IOCTL_RECV_FROM output.
typedef struct _recvFrom_info_t {
  int own_port;
  int peer_port;
  unsigned long long addr;
  int len;
  int status;
} recvFrom_info_t;

// IOCTL_SEND_TO input.
typedef struct _input_sendTo_info {
  unsigned int ulOwnPort;  // must be the handle's bound port
  unsigned int peer_port;
  unsigned long long addr;  // as IOCTL_GET_FREE_MEM returned it
  int len;
  int reserved;
} input_sendTo_info;

// IOCTL_GET_MEM_UTIL_INFO output; the caller sets `version`.
typedef struct _mem_util_info_t {
  unsigned int version;
  unsigned int reserved;
  unsigned long long pool_size;
  unsigned long long pool_used;
} mem_util_info_t;
#pragma pack(pop)

static_assert(sizeof(mapped_addr_info_t) == 32, "mapped_addr_info_t");
static_assert(sizeof(malloc_output_info_t) == 16, "malloc_output_info_t");
static_assert(sizeof(input_tx_info) == 16, "input_tx_info");
static_assert(sizeof(send_output_info_t) == 4, "send_output_info_t");
static_assert(sizeof(recv_info_t) == 16, "recv_info_t");
static_assert(sizeof(recvFrom_info_t) == 24, "recvFrom_info_t");
static_assert(sizeof(input_sendTo_info) == 24, "input_sendTo_info");
static_assert(sizeof(mem_util_info_t) == 24, "mem_util_info_t");
