// The device-control dispatcher of the default queue: each code goes to its
// family's handler. Codes the driver does not serve fail with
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
