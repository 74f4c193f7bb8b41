// The device-control dispatcher of the default queue, and what the handlers
// of every family share: the handle's bound port, the output record and the
// waits on a port's events. Codes the driver does not serve fail with
// STATUS_UNSUCCESSFUL.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

void evtDeviceIoCtl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                    ULONG IoControlCode) {
  switch (IoControlCode) {
    case IOCTL_GET_MAPPED_ADDR: ioCtlGetMappedAddr(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_GET_FREE_MEM: ioCtlGetFreeBuf(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_TX: ioCtlTx(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_RX: ioCtlRx(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_NOTIFY_PEER_PUT_FREE_MEM:
      ioCtlNotifyPeerPutFreeBuf(Queue, Request, OutputBufferLength, InputBufferLength);
      break;
    case IOCTL_BIND_PORT: ioCtlBindPort(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_CREATE_PORT: ioCtlCreatePort(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_CONNECT: ioCtlConnect(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_GET_MAX_SIZE: ioCtlGetMaxSize(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_GET_FREE_PORT: ioCtlGetFreePort(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_RECV_FROM: ioCtlRecvFrom(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_SEND_TO: ioCtlSendTo(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_GET_MEM_UTIL_INFO: ioCtlGetMemUtilInfo(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_ACCEPT: ioCtlAccept(Queue, Request, OutputBufferLength, InputBufferLength); break;
    case IOCTL_GET_LOCAL_DOM_UUID: ioCtlGetLocalDomName(Queue, Request, OutputBufferLength, InputBufferLength); break;
    default:
      vmbridge_log("evtDeviceIoCtl", LOG_ERROR, "bad ioctl code!\n");
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
      break;
  }
}

// Called as the default queue stops before the device leaves D0, for each
// request the driver holds. Each ends its wait within a slice (a receive
// without a time-out parks in its port's queue), so the power transition
// waits for none of them; the flag goes at the next D0 entry.
void evtIoStop(WDFQUEUE Queue, WDFREQUEST, ULONG) {
  WriteUCharNoFence(&GetDeviceContext(WdfIoQueueGetDevice(Queue))->io_stopping, 1);
}

bool handle_of_this_start(vmbridge_info_t *xi, WDFREQUEST request) {
  return GetFileContext(WdfRequestGetFileObject(request))->start == ReadNoFence(&xi->start_count);
}

LONG change_bits(volatile LONG *word, LONG set, LONG clear) {
  LONG old = ReadNoFence(word);
  for (;;) {
    LONG seen = InterlockedCompareExchange(word, (old | set) & ~clear, old);
    if (seen == old) return old;
    old = seen;
  }
}

void app_key(vmbridge_info_t *xi, WDFFILEOBJECT file, CHAR (&key)[32]) {
  RtlZeroMemory(key, sizeof(key));
  RtlStringCbPrintfA(key, sizeof(key), "%p", (void *)file);
  RtlStringCbCatA(key, sizeof(key), GetFileContext(file)->vmid_text);
  (void)xi;
}

LONG bound_port(vmbridge_info_t *xi, WDFREQUEST request, bool quiet) {
  CHAR key[32];
  app_key(xi, WdfRequestGetFileObject(request), key);
  void *v = nullptr;
  int r = HM_MISSING;
  LONG port = -1;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
  if (xi->multiAppMapAppidAsEntry && !ReadUCharNoFence(&xi->shutting_down)) {
    r = hashmap_get(xi->multiAppMapAppidAsEntry, key, &v);
    if (r == HM_OK) port = static_cast<appid_entry_t *>(v)->map_idx;
  }
  KeReleaseInStackQueuedSpinLock(&lh);
  if (r != HM_OK && !quiet) {
    vmbridge_log("multiAppMapAppidAsEntry", LOG_ERROR, "[multiAppMapAppidAsEntry]failed to hashmap_get, iRet = %d!\n",
                 r);
  }
  // The entry's port was checked when it was bound; a port outside the
  // tables is never handed on.
  return (port >= 0 && port < PORT_COUNT) ? port : -1;
}

PVOID output_record(WDFREQUEST request, size_t size, const char *name, const char *size_text, size_t in_len,
                    size_t out_len) {
  PVOID out = nullptr;
  size_t got = 0;
  NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, size, &out, &got);
  if (NT_SUCCESS(s)) return out;
  vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveOutputBuffer status[0x%x]\n", (unsigned)s);
  if (size_text) vmbridge_log(name, LOG_ERROR, size_text, (int)size, (int)got, (int)in_len, (int)out_len);
  return nullptr;
}

NTSTATUS wait_port_event(vmbridge_info_t *xi, PKEVENT event, LONG port, ULONG ms) {
  // Slices of 100 ms: an exit of the port or the device's end, which may
  // wake only one waiter, is seen by every waiter within a slice.
  const ULONG slice = 100;
  ULONG waited = 0;
  for (;;) {
    if (ReadUCharNoFence(&xi->io_stopping)) return STATUS_INVALID_DEVICE_STATE;
    ULONG step = (ms == 0 || ms - waited > slice) ? slice : ms - waited;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(step) * 10000;
    NTSTATUS s = KeWaitForSingleObject(event, UserRequest, UserMode, TRUE, &timeout);
    if (s == STATUS_SUCCESS) return STATUS_SUCCESS;
    if (s == STATUS_ALERTED || s == STATUS_USER_APC) return STATUS_ALERTED;
    if (ReadUCharNoFence(&xi->shutting_down) || ReadNoFence16(&xi->exit_flag[port]) ||
        ReadNoFence16(&xi->local_exit_flag[port])) {
      return STATUS_CANCELLED;
    }
    waited += step;
    if (ms != 0 && waited >= ms) return STATUS_TIMEOUT;
  }
}
