// Ports and connections: a handle takes a port id, binds itself to a port,
// and connects to a port of the peer VM or accepts the peer's connection.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/port_state.h"

namespace {

// A handle of an earlier start of the device takes no port in this one.
bool refuse_earlier_handle(vmbridge_info_t *xi, WDFREQUEST request, const char *name) {
  if (handle_of_this_start(xi, request)) return false;
  vmbridge_log(name, LOG_ERROR, "the handle was opened before the device last started!\n");
  WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
  return true;
}

bool read_port_input(WDFREQUEST request, const char *name, LONG *port) {
  PVOID in = nullptr;
  NTSTATUS s = WdfRequestRetrieveInputBuffer(request, sizeof(LONG), &in, nullptr);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveInputBuffer status[0x%x]\n", (unsigned)s);
    return false;
  }
  RtlCopyMemory(port, in, sizeof(LONG));
  return true;
}

void refuse_closed_handle(WDFREQUEST request, const char *name) {
  vmbridge_log(name, LOG_INFO, "the handle is being closed: its request changes nothing!\n");
  WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
}

// A new port id, remembered by the handle that took it; a handle being
// closed keeps none, and the id goes back.
void hand_out_port(vmbridge_info_t *xi, WDFREQUEST request, const char *name, PVOID out) {
  LONG id = get_id(xi, xi->appid_bitmap);
  if (id < 0) {
    vmbridge_log(name, LOG_ERROR, "get app id failed [%d]\n", (int)id);
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  PFILE_CONTEXT fc = file_of(request);
  if (!handle_step(fc, [&] { change_bits(&fc->handed_ids, LONG(1u << id), 0); })) {
    release_unbound_port(xi, id);
    return refuse_closed_handle(request, name);
  }
  RtlCopyMemory(out, &id, sizeof(id));
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(LONG));
}

void set_flag(PKSPIN_LOCK lock, volatile SHORT *flag, SHORT value) {
  KLOCK_QUEUE_HANDLE lh;
  KeAcquireInStackQueuedSpinLock(lock, &lh);
  WriteNoFence16(flag, value);
  KeReleaseInStackQueuedSpinLock(&lh);
}

// Waits up to 100 ms for the connect reply of peer port `peer`, which
// connects the port as the response consumer reads it: what wait_for_handle
// gives, or STATUS_SUCCESS once the handle's port is connected to `peer`.
// The event may carry an earlier reply's signal: the connection decides.
NTSTATUS wait_connected(vmbridge_info_t *xi, PFILE_CONTEXT fc, LONG p, LONG peer) {
  LARGE_INTEGER until;
  KeQuerySystemTime(&until);
  until.QuadPart += 1000000;  // 100 ms; the library asks again
  for (;;) {
    NTSTATUS s = wait_for_handle(fc, &xi->connect_event[p], &until);
    if (s != STATUS_SUCCESS) return s;
    bool connected = false;
    if (!handle_step(fc, [&] { connected = peer_port_of(xi, p) == peer; })) return STATUS_FILE_CLOSED;
    if (connected) return STATUS_SUCCESS;
  }
}

}  // namespace

void ioCtlGetFreePort(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlGetFreePort";
  vmbridge_info_t *xi = context_of(Queue);
  PVOID out = output_record(Request, sizeof(LONG), name, nullptr, 0, 0);
  if (!out || !xi->appid_bitmap) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  if (refuse_earlier_handle(xi, Request, name)) return;
  hand_out_port(xi, Request, name, out);
}

void ioCtlCreatePort(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlCreatePort";
  vmbridge_info_t *xi = context_of(Queue);
  PVOID out = output_record(Request, sizeof(LONG), name, nullptr, 0, 0);
  if (!out || !xi->appid_bitmap) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  LONG port = bound_port(xi, Request, true);
  if (port < 0) {
    if (!refuse_earlier_handle(xi, Request, name)) hand_out_port(xi, Request, name, out);
    return;
  }
  RtlCopyMemory(out, &port, sizeof(port));
  WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(LONG));
}

void ioCtlBindPort(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlBindPort";
  vmbridge_info_t *xi = context_of(Queue);
  if (bound_port(xi, Request, true) >= 0) {
    vmbridge_log(name, LOG_WARNING, "Already Bind!\n");
    WdfRequestComplete(Request, STATUS_SUCCESS);
    return;
  }
  if (refuse_earlier_handle(xi, Request, name)) return;
  LONG port = 0;
  if (!read_port_input(Request, name, &port)) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  if (port < 0) vmbridge_log(name, LOG_ERROR, "[error]iport < 0\n");
  if (port < 0 || port >= PORT_COUNT || !xi->multiAppMapAppidAsEntry) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  auto *entry = static_cast<appid_entry_t *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(appid_entry_t), VMBRIDGE_TAG));
  if (!entry) {
    vmbridge_log(name, LOG_ERROR, "malloc failed!\n");
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  RtlZeroMemory(entry, sizeof(*entry));
  app_key(xi, WdfRequestGetFileObject(Request), entry->key);
  entry->map_idx = port;
  PFILE_CONTEXT fc = file_of(Request);
  int r = HM_OK;
  SHORT holder = INVALID_PORT;
  // The entry, the own port, the port's bit, its flags and its counts change
  // in one step of the handle: a port that another handle has bound is
  // refused, not taken over, and a handle being closed binds nothing.
  bool open = handle_step(fc, [&] {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->appid_lock, &lh);
    holder = xi->map_local_dest[port][0];
    if (holder == INVALID_PORT) r = hashmap_put(xi->multiAppMapAppidAsEntry, entry->key, entry);
    if (holder == INVALID_PORT && r == HM_OK) {
      xi->map_local_dest[port][0] = SHORT(port);
      change_connection_locked(xi, port, kConnIdle);
      // The binding's counts start here, before any of its requests can find
      // it and before the port's exits are cleared: nothing is counted for it
      // earlier (the consumer counts a block only for a port that has not
      // exited and whose connection names its sender), and nothing counted
      // for it is lost.
      InterlockedExchange(&xi->tx_outstanding[port], 0);
      InterlockedExchange(&xi->rx_held[port], 0);
      KLOCK_QUEUE_HANDLE bh;
      KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->bitmap_lock, &bh);
      *reinterpret_cast<ULONG *>(xi->appid_bitmap) |= 1u << port;
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&bh);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
    if (holder != INVALID_PORT || r != HM_OK) return;
    // The id is the handle's now: its cleanup releases it with the port.
    change_bits(&fc->handed_ids, 0, LONG(1u << port));
    if (port < 4) WriteUCharNoFence(&xi->dispatcher_running[port], 1);
    set_flag(&xi->bind_lock, &xi->local_exit_flag[port], 0);
    set_flag(&xi->exit_lock, &xi->exit_flag[port], 0);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&xi->exit_seen_lock, &lh);
    xi->exit_seen[port] = 0;
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
    KeResetEvent(&xi->rx_event[port]);
    KeResetEvent(&xi->connect_event[port]);
  });
  if (!open || holder != INVALID_PORT || r != HM_OK) {
    ExFreePoolWithTag(entry, VMBRIDGE_TAG);
    if (!open) return refuse_closed_handle(Request, name);
    if (holder != INVALID_PORT) {
      vmbridge_log(name, LOG_ERROR, "port %d is bound by another handle!\n", (int)port);
    } else {
      vmbridge_log(name, LOG_ERROR, "[multiAppMapAppidAsEntry][error]failed to hashmap_put, iRet = %d!\n", r);
    }
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  WdfRequestComplete(Request, STATUS_SUCCESS);
}

void ioCtlConnect(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlConnect";
  vmbridge_info_t *xi = context_of(Queue);
  if (refresh_dest_vmid(xi) == -1 || !ReadUCharNoFence(&xi->b_evtchn_has_ready)) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  LONG map_idx = bound_port(xi, Request, false);
  LONG peer = 0;
  if (map_idx < 0 || !read_port_input(Request, name, &peer)) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  if (peer < 0) {
    vmbridge_log(name, LOG_ERROR, "iPeerPort < 0\n");
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  PFILE_CONTEXT fc = file_of(Request);
  ConnResult c = kConnMisfits;
  SHORT other = INVALID_PORT;
  bool sent = false;
  // The connection and the request to the peer in one step of the handle: a
  // connect of a handle being closed asks, sends and connects nothing of the
  // port's next binding.
  bool open = handle_step(fc, [&] {
    c = change_connection(xi, map_idx, kConnConnect, SHORT(peer), &other);
    if (c != kConnFits) return;
    sent = VGPU_PutCbOnRing(xi, SHORT(map_idx), SHORT(peer), GPUTXF_connect_data, 0, 0, NOTIFY_ALWAYS_AFTER_UNLOCK);
    if (sent) InterlockedIncrement(&xi->tx_outstanding[map_idx]);
  });
  if (!open) return refuse_closed_handle(Request, name);
  if (c == kConnMisfits) {
    // A second session would take the first one's place unannounced.
    if (other != INVALID_PORT) {
      vmbridge_log(name, LOG_WARNING, "xi->map_local_dest[%d][1] should be -1, but current value is %d!\n",
                   (int)map_idx, (int)other);
    }
    vmbridge_log(name, LOG_ERROR, "port %d accepts or has a connection: no connect to %d!\n", (int)map_idx,
                 (int)peer);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  if (c == kConnFits && !sent) {
    // Said here: the push's own words are not written inside the step.
    vmbridge_log(name, LOG_ERROR, "the connect request of port %d did not go on the ring!\n", (int)map_idx);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  if (c == kConnFits) {
    NTSTATUS s = wait_connected(xi, fc, map_idx, peer);
    if (s == STATUS_TIMEOUT) {
      // Told apart from a refusal: the library asks again only after this.
      vmbridge_log(name, LOG_ERROR, "no connect reply for port %d in 100 ms!\n", (int)map_idx);
      WdfRequestComplete(Request, STATUS_IO_TIMEOUT);
      return;
    }
    if (s == STATUS_FILE_CLOSED) return refuse_closed_handle(Request, name);
    if (s != STATUS_SUCCESS) {
      vmbridge_log(name, LOG_INFO, "KeWaitForSingleObject status[0x%x]\n", (unsigned)s);
      WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
      return;
    }
  }
  vmbridge_log(name, LOG_INFO, "[GPUTXF_connect_data]xi->map_local_dest[%d][0]=%d, xi->map_local_dest[%d][1]=%d!\n",
               (int)map_idx, (int)map_idx, (int)map_idx, (int)peer);
  WdfRequestComplete(Request, STATUS_SUCCESS);
}

void ioCtlAccept(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t) {
  const char *name = "ioCtlAccept";
  vmbridge_info_t *xi = context_of(Queue);
  LONG p = bound_port(xi, Request, false);
  if (p < 0) {
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  PFILE_CONTEXT fc = file_of(Request);
  // Only a handle that still holds the port lets the peer connect to it.
  ConnResult c = kConnMisfits;
  if (!handle_step(fc, [&] { c = change_connection(xi, p, kConnAccept); })) return refuse_closed_handle(Request, name);
  if (c == kConnMisfits) {
    vmbridge_log(name, LOG_ERROR, "port %d connects or has a connection: no accept!\n", (int)p);
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    return;
  }
  // Whatever ends the accept without a session lets the peer ask nothing more.
  auto fail = [&] {
    handle_step(fc, [&] { change_connection(xi, p, kConnAcceptEnds); });
    WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
  };
  bool ok = true;
  if (!(ReadULongNoFence(&xi->rx_nums[p]) > ReadULongNoFence(&xi->rx_nums_user[p]))) {
    ULONG ms = 0;
    PVOID in = nullptr;
    NTSTATUS s = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &in, nullptr);
    if (!NT_SUCCESS(s)) {
      vmbridge_log(name, LOG_ERROR, "Error WdfRequestRetrieveInputBuffer status[0x%x]\n", (unsigned)s);
      return fail();
    }
    RtlCopyMemory(&ms, in, sizeof(ms));
    for (;;) {
      SHORT local = ReadNoFence16(&xi->local_exit_flag[p]), remote = ReadNoFence16(&xi->exit_flag[p]);
      if (local == 1 || remote == 1) {
        vmbridge_log(name, LOG_INFO, "(before wait:exit_flag)app has exit in peer, map_idx[%d](local:%d, peer:%d)\n",
                     (int)p, (int)local, (int)remote);
        ok = false;
        break;
      }
      s = wait_port_event(xi, fc, &xi->rx_event[p], p, ms);
      if (s == STATUS_TIMEOUT) {
        vmbridge_log(name, LOG_ERROR, "Timed out[%lu ms]!\n", (unsigned long)ms);
        ok = false;
        break;
      }
      if (s == STATUS_ALERTED) {
        vmbridge_log(name, LOG_INFO, "KeWaitForSingleObject status[0x%x]\n", (unsigned)s);
        ok = false;
        break;
      }
      if (s == STATUS_INVALID_DEVICE_STATE) {
        vmbridge_log(name, LOG_INFO, "the device leaves D0: the wait on port %d ends!\n", (int)p);
        ok = false;
        break;
      }
      if (s == STATUS_FILE_CLOSED) {
        vmbridge_log(name, LOG_INFO, "the handle is being closed: the wait on port %d ends!\n", (int)p);
        ok = false;
        break;
      }
      if (s == STATUS_CANCELLED) continue;  // the flags say why, at the top
      if (!(ReadULongNoFence(&xi->rx_nums[p]) > ReadULongNoFence(&xi->rx_nums_user[p]))) continue;
      if (ReadNoFence16(&xi->local_exit_flag[p]) == 1 || ReadNoFence16(&xi->exit_flag[p]) == 1) ok = false;
      break;
    }
  }
  // Only a connect request is answered here; any other entry waits for the
  // request that takes entries of its kind.
  if (!ok || !accept_connect_request(xi, p, fc)) return fail();
  vmbridge_log(name, LOG_INFO, "rx is GPURXF_connect_reply!\n");
  WdfRequestComplete(Request, STATUS_SUCCESS);
}
