// The commit's handshake with the host through control/zyr/storage_snapshot_flag:
// the provider writes "2", the host takes the storage snapshot and answers
// "3" (done) or "1" (failed).
#include <windows.h>

#include <objbase.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "snapshot/provider/com_module.h"
#include "snapshot/provider/provider.h"
#include "snapshot/requester/event_log.h"
#include "xenstore/xs_open_wide.h"

#define SNAP_FLAG_KEY "control/zyr/storage_snapshot_flag"

namespace {

// The wait for the host's answer, run on a thread of its own so that the
// commit can give up on it. Shared by the commit and the waiter; the last of
// the two frees it. The waiter owns both connections.
struct HostWait {
  xenbus_handle w;
  xenbus_handle r;
  volatile LONG answer;
  volatile LONG refs;
};

void release_wait(HostWait *hw) {
  if (InterlockedDecrement(&hw->refs) == 0) delete hw;
}

DWORD WINAPI wait_for_host(LPVOID param) {
  HostWait *hw = static_cast<HostWait *>(param);
  LONG answer = HOST_WAIT_BROKEN;
  char ret[XS_MSG_SIZE];
  memset_s(ret, sizeof(ret), 0, sizeof(ret));
  while (answer == HOST_WAIT_BROKEN && xb_wait_event(hw->w, ret) == 0) {
    if (strstr(ret, SNAP_FLAG_KEY)) {
      char *v = xb_read(hw->r, SNAP_FLAG_KEY);
      host_answer got;
      if (v && read_host_answer(v, &got)) answer = got;
      free(v);
    }
    memset_s(ret, sizeof(ret), 0, sizeof(ret));
  }
  InterlockedExchange(&hw->answer, answer);
  CloseHandle(hw->w);
  CloseHandle(hw->r);
  release_wait(hw);
  _Module.Unlock();
  return 0;
}

typedef BOOL(WINAPI *cancel_synchronous_io_fn)(HANDLE);

// Wakes a waiter blocked in its read, where the system can (Vista and later).
void cancel_wait(HANDLE thread) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  FARPROC f = kernel32 ? GetProcAddress(kernel32, "CancelSynchronousIo") : NULL;
  if (f) reinterpret_cast<cancel_synchronous_io_fn>(reinterpret_cast<void (*)(void)>(f))(thread);
}

}  // namespace

// v equals the first strlen(v) characters of the answer: the answer itself,
// or the empty value, which counts as "3".
bool read_host_answer(const char *value, host_answer *answer) {
  if (strncmp(value, "3", strlen(value)) == 0) *answer = HOST_SNAPSHOT_TAKEN;
  else if (strncmp(value, "1", strlen(value)) == 0) *answer = HOST_SNAPSHOT_FAILED;
  else return false;
  return true;
}

xenbus_handle CProvider::open_xenbus_device() {
  char *path = get_xen_interface_path();
  if (!path) {
    EventLogPrint(EVENTLOG_INFORMATION_TYPE, L"open_xenbus_device get_xen_interface_path failed");
    return INVALID_HANDLE_VALUE;
  }
  xenbus_handle h = xs_open_device_path_w(path);
  free(path);
  return h;
}

host_answer CProvider::take_host_snapshot() {
  xenbus_handle w = open_xenbus_device();
  if (w == INVALID_HANDLE_VALUE) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots can not open xenstore");
    return HOST_NOT_ASKED;
  }
  xenbus_handle r = open_xenbus_device();
  if (r == INVALID_HANDLE_VALUE) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots can not open xenstore");
    CloseHandle(w);
    return HOST_NOT_ASKED;
  }
  xb_watch(w, SNAP_FLAG_KEY, "0");
  if (xb_write(r, SNAP_FLAG_KEY, "2") != 0) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots xb_write Failed");
    CloseHandle(w);
    CloseHandle(r);
    return HOST_NOT_ASKED;
  }
  HostWait *hw = new (std::nothrow) HostWait{w, r, HOST_NO_ANSWER, 2};
  HANDLE thread = NULL;
  if (hw) {
    // The waiter may outlive this call; the module stays loaded until it ends.
    _Module.Lock();
    thread = CreateThread(NULL, 0, wait_for_host, hw, 0, NULL);
    if (!thread) _Module.Unlock();
  }
  if (!thread) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots can not wait for the host");
    delete hw;
    CloseHandle(w);
    CloseHandle(r);
    return HOST_WAIT_BROKEN;
  }
  host_answer answer;
  if (WaitForSingleObject(thread, HOST_SNAPSHOT_WAIT_MS) == WAIT_OBJECT_0) {
    answer = static_cast<host_answer>(hw->answer);
    if (answer == HOST_WAIT_BROKEN) EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots wait for the host failed");
  } else {
    answer = HOST_NO_ANSWER;
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots the host did not answer in time");
    cancel_wait(thread);
  }
  CloseHandle(thread);
  release_wait(hw);
  return answer;
}

void CProvider::do_watch_snap() {
  xenbus_handle w = open_xenbus_device();
  if (w == INVALID_HANDLE_VALUE) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"do_watch_snap can not open xenstore\n");
    return;
  }
  xenbus_handle r = open_xenbus_device();
  if (r == INVALID_HANDLE_VALUE) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L" failed to open xenstore\n");
    CloseHandle(w);
    return;
  }
  xb_watch(w, SNAP_FLAG_KEY, "0");
  char ret[XS_MSG_SIZE];
  memset_s(ret, sizeof(ret), 0, sizeof(ret));
  bool done = false;
  while (!done && xb_wait_event(w, ret) == 0) {
    if (strstr(ret, SNAP_FLAG_KEY)) {
      char *v = xb_read(r, SNAP_FLAG_KEY);
      done = v && strcmp(v, "3") == 0;
      free(v);
    }
    memset_s(ret, sizeof(ret), 0, sizeof(ret));
  }
  CloseHandle(w);
  CloseHandle(r);
}

int CProvider::RequestHostSnapshot() {
  CFunctionTracer ft(L"CProvider::RequestHostSnapshot");
  xenbus_handle h = open_xenbus_device();
  if (h == INVALID_HANDLE_VALUE) return 1;
  if (xb_write(h, SNAP_FLAG_KEY, "1") != 0) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots xb_writer Failed");
    CloseHandle(h);
    return 1;
  }
  CloseHandle(h);
  do_watch_snap();
  return 0;
}
