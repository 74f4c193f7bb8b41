// What the handlers of every control-code family share, below them all: the
// handle's bound port, the output record and the port's parked receives.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"

vmbridge_info_t *context_of(WDFQUEUE queue) { return GetDeviceContext(WdfIoQueueGetDevice(queue)); }

PFILE_CONTEXT file_of(WDFREQUEST request) { return GetFileContext(WdfRequestGetFileObject(request)); }

// True only when the start value stored in the handle's file context equals the device's current
// start_count; a handle that stored the value of another start compares unequal.
bool handle_of_this_start(vmbridge_info_t *xi, WDFREQUEST request) {
  return GetFileContext(WdfRequestGetFileObject(request))->start == ReadNoFence(&xi->start_count);
}

// Sets the bits of set and clears those of clear in one atomic step, and returns the word as it
// was before. A compare-exchange that loses to another writer retries from the value it saw.
// Example: word 0x5, set 0x2, clear 0x1 gives 0x6 and returns 0x5; a bit named in both set and
// clear ends cleared.
LONG change_bits(volatile LONG *word, LONG set, LONG clear) {
  LONG old = ReadNoFence(word);
  for (;;) {
    LONG seen = InterlockedCompareExchange(word, (old | set) & ~clear, old);
    if (seen == old) return old;
    old = seen;
  }
}

// The map key is the file object's address as %p text followed by the handle's vmid_text, cut to
// what 32 bytes with the terminator can hold.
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
  // The map pointer and shutting_down are both read under appid_lock, so a lookup happens only
  // while the map exists and shutdown is not flagged. Otherwise r stays HM_MISSING, the port stays
  // -1, and the failure is logged unless quiet.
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

// When both flags are set, the local exit is reported rather than the peer's.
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

NTSTATUS check_Pending_queue(vmbridge_info_t *xi, LONG port, WDFREQUEST *request) {
  NTSTATUS s = STATUS_NO_MORE_ENTRIES;
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(&xi->port_queue_lock, &lh);
  // A port with no queue gives STATUS_NO_MORE_ENTRIES, as an empty queue does; the queue pointer
  // is read and used only under port_queue_lock.
  if (xi->port_queue[port]) s = WdfIoQueueRetrieveNextRequest(xi->port_queue[port], request);
  KeReleaseInStackQueuedSpinLock(&lh);
  return s;
}
