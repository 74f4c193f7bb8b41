// The device-control dispatcher of the default queue. Codes the driver does
// not serve fail with STATUS_UNSUCCESSFUL.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

void evtDeviceIoCtl(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG) {
  vmbridge_log("evtDeviceIoCtl", LOG_ERROR, "bad ioctl code!\n");
  WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
}
