// vmlink: the client library of the shared-memory devices. Include
// <windows.h> first. A device handle is the file handle of an opened device;
// 0 and -1 are never valid, and every export that takes a handle refuses both.
#pragma once

#include "sharedmem/include/vmbridge_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Device id 0 (the only device) or 1..20; the handle, or -1 (INVALID_HANDLE_VALUE).
HANDLE vmlinkDevOpen(unsigned int id);
void vmlinkDevClose(HANDLE handle);

// Ports: 1/0 (bind, accept), the port or -1 (create, free port), 0/-1 (connect).
int vmlinkBindPort(HANDLE handle, int port);
int vmlinkCreatePort(HANDLE handle);
int zyrGetFreePort(HANDLE handle);
int vmlinkAccept(HANDLE handle);
int vmlinkAcceptTimeout(HANDLE handle, unsigned int timeout_ms);
int vmlinkConnect(HANDLE handle, int peer_port);

// A buffer of len bytes for sending, or null. Sent with vmlinkSend
// (connection, any length) or vmlinkSendTo (datagram, one block); a buffer
// not sent is given back with vmlinkFreeMem.
void *vmlinkMalloc(HANDLE handle, int len);
int vmlinkSend(HANDLE handle, void *buf, int len);
int vmlinkSendTo(HANDLE handle, int own_port, int peer_port, void *buf, int len);

// The next message or datagram: its length, -2 on time-out, -1 on failure.
// The buffer is the caller's until vmlinkFreeMem.
int vmlinkRecv(HANDLE handle, void **out, int timeout_ms);
int vmlinkRecvFrom(HANDLE handle, int *peer_port, void **out, int timeout_ms);
int vmlinkFreeMem(HANDLE handle, void *buf);

// Sizes and statistics: -1 on failure.
int vmlinkGetMaxSize(HANDLE handle, unsigned int type);
int vmlinkGetDevNum(void);
int zyrGetMemUtilInfo(HANDLE handle, mem_util_info_t *info);
int zyrGetLoaclDomUuid(HANDLE handle, char *buf, int size);

#ifdef __cplusplus
}
#endif
