// What the handlers of every control-code family share, below them all: the
// handle's bound port, the output record, the waits on a port's events and
// the port's parked receives.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

vmbridge_info_t *context_of(WDFQUEUE queue) { return GetDeviceContext(WdfIoQueueGetDevice(queue)); }

PFILE_CONTEXT file_of(WDFREQUEST request) { return GetFileContext(WdfRequestGetFileObject(request)); }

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

int port_exit_status(vmbridge_info_t *xi, LONG port) {
  if (ReadNoFence16(&xi->local_exit_flag[port]) == 1) return LOCAL_APP_EXIT;
  if (ReadNoFence16(&xi->exit_flag[port]) == 1) return REMOTE_APP_EXIT;
  return XFER_OK;
}

void log_port_exit(const char *name, int status) {
  vmbridge_log(name, LOG_INFO, status == LOCAL_APP_EXIT ? "app has exit in local!\n" : "app has exit in peer!\n");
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

NTSTATUS check_Pending_queue(vmbridge_info_t *xi, LONG port, WDFREQUEST *request) {
  NTSTATUS s = STATUS_NO_MORE_ENTRIES;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->port_queue_lock, &lh);
  if (xi->port_queue[port]) s = WdfIoQueueRetrieveNextRequest(xi->port_queue[port], request);
  KeReleaseInStackQueuedSpinLock(&lh);
  return s;
}
