// The commit's handshake with the host through control/zyr/storage_snapshot_flag:
// the provider writes "2", the host takes the storage snapshot and answers
// "3" (done) or "1" (failed).
#include <windows.h>

#include <objbase.h>
#include <stdlib.h>
#include <string.h>

#include "common/event_log/event_log.h"
#include "common/string_convert/string_convert.h"
#include "common/win_holders.h"
#include "snapshot/common/snapshot_keys.h"
#include "snapshot/provider/function_tracer.h"
#include "snapshot/provider/provider.h"
#include "xenstore/xs_wire.h"

namespace {

// What is left of a wait that started at `started` and may last
// HOST_SNAPSHOT_WAIT_MS, in ms; 0 once it has run out.
DWORD wait_left(DWORD started) {
  DWORD spent = GetTickCount() - started;
  return spent < HOST_SNAPSHOT_WAIT_MS ? HOST_SNAPSHOT_WAIT_MS - spent : 0;
}

// A connection of the commit, opened for overlapped I/O: every transfer on it
// ends by the commit's deadline, and a read that is still in flight then is
// cancelled by the thread that issued it (CancelIo, which every Windows has)
// and awaited, so that nothing of the commit outlives it: no thread, no
// connection, no read that could still write into the caller's buffer.
class BoundedConnection {
 public:
  // started: the tick count at which the commit's wait began.
  explicit BoundedConnection(DWORD started) : started_(started) {}
  // False when the device or the completion event cannot be had.
  bool open(xenbus_handle h) {
    handle_.reset(h);
    event_.reset(CreateEventW(NULL, TRUE, FALSE, NULL));
    return handle_.valid() && event_.valid();
  }
  // Sends one request: 1, 0 when the deadline passed first, -1 when it fails.
  int send(const char *buf, DWORD n) {
    DWORD done = 0;
    int rc = transfer(true, const_cast<char *>(buf), n, &done);
    return rc == 1 && done != n ? -1 : rc;
  }
  // One message into buf: 1 with *got set, 0 when the deadline passed first,
  // -1 when the read fails.
  int receive(char *buf, DWORD size, DWORD *got) { return transfer(false, buf, size, got); }
  // One request of `len` bytes in buf (XS_MSG_SIZE) and its reply into buf:
  // 1 with the reply's payload at buf + 16, 0 when the deadline passed first,
  // -1 when it fails (reported with the client's texts).
  int exchange(char *buf, int len, const xs_failure_texts &texts) {
    int rc = len > 0 ? send(buf, DWORD(len)) : -1;
    if (rc < 0) xs_report(texts.write_failed);
    if (rc != 1) return rc;
    DWORD got = 0;
    rc = receive(buf, XS_MSG_SIZE, &got);
    if (rc == 1 && !xs_reply_payload(buf, got)) rc = -1;
    if (rc < 0) xs_report(texts.read_failed);
    return rc;
  }

 private:
  int transfer(bool write, char *buf, DWORD n, DWORD *done) {
    *done = 0;
    OVERLAPPED ov;
    memset(&ov, 0, sizeof(ov));
    ov.hEvent = event_.get();
    BOOL ok = write ? WriteFile(handle_.get(), buf, n, NULL, &ov) : ReadFile(handle_.get(), buf, n, NULL, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return -1;
    if (WaitForSingleObject(event_.get(), wait_left(started_)) != WAIT_OBJECT_0) {
      // ov and buf must outlive the request: cancel it and wait until it
      // has completed before this frame goes.
      CancelIo(handle_.get());
      GetOverlappedResult(handle_.get(), &ov, done, TRUE);
      *done = 0;
      return 0;
    }
    return GetOverlappedResult(handle_.get(), &ov, done, FALSE) ? 1 : -1;
  }

  DWORD started_;
  HandleHolder handle_;
  HandleHolder event_;
};

}  // namespace

// v equals the first strlen(v) characters of the answer: the answer itself,
// or the empty value, which counts as "3".
bool read_host_answer(const char *value, host_answer *answer) {
  if (strncmp(value, "3", strlen(value)) == 0) *answer = HOST_SNAPSHOT_TAKEN;
  else if (strncmp(value, "1", strlen(value)) == 0) *answer = HOST_SNAPSHOT_FAILED;
  else return false;
  return true;
}

xenbus_handle CProvider::open_xenbus_device(DWORD flags) {
  char *path = get_xen_interface_path();
  if (!path) {
    EventLogPrint(EVENTLOG_INFORMATION_TYPE, L"open_xenbus_device get_xen_interface_path failed");
    return INVALID_HANDLE_VALUE;
  }
  LPWSTR wide = NULL;
  HRESULT hr = AnsiToUnicode(path, &wide);
  free(path);
  if (FAILED(hr) || !wide) return INVALID_HANDLE_VALUE;
  CoTaskMemHolder<WCHAR> wide_path(wide);
  return CreateFileW(wide_path.get(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | flags, NULL);
}

host_answer CProvider::take_host_snapshot() {
  DWORD started = GetTickCount();
  // W carries only the watch, R the write of "2" and the reads of the flag.
  BoundedConnection w(started), r(started);
  if (!w.open(open_xenbus_device(FILE_FLAG_OVERLAPPED)) || !r.open(open_xenbus_device(FILE_FLAG_OVERLAPPED))) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots can not open xenstore");
    return HOST_NOT_ASKED;
  }
  char ret[XS_MSG_SIZE];
  int n = xs_build_request(ret, XS_WATCH, SNAP_FLAG_KEY, "0", true);
  // Its reply and the event of the registration come back as messages of the
  // wait below, where only a path naming the key counts.
  bool watching = n > 0 && w.send(ret, DWORD(n)) == 1;
  int rc = r.exchange(ret, xs_build_request(ret, XS_WRITE, SNAP_FLAG_KEY, "2", false), g_xs_flavour.write);
  if (rc < 0) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots xb_write Failed");
    return HOST_NOT_ASKED;
  }
  // HOST_WAIT_BROKEN until the host answers or the deadline passes.
  host_answer answer = rc == 0 ? HOST_NO_ANSWER : HOST_WAIT_BROKEN;
  while (watching && answer == HOST_WAIT_BROKEN) {
    memset_s(ret, sizeof(ret), 0, sizeof(ret));
    DWORD got = 0;
    rc = w.receive(ret, sizeof(ret), &got);
    if (rc == 0) answer = HOST_NO_ANSWER;
    const char *path = rc == 1 ? xs_reply_payload(ret, got) : NULL;
    if (!path) break;
    if (!strstr(path, SNAP_FLAG_KEY)) continue;
    // A failed read answers nothing: the next event may tell.
    rc = r.exchange(ret, xs_build_request(ret, XS_READ, SNAP_FLAG_KEY, NULL, false), g_xs_flavour.read);
    if (rc == 0) answer = HOST_NO_ANSWER;
    else if (rc == 1) read_host_answer(ret + sizeof(xsd_sockmsg), &answer);
  }
  if (answer == HOST_NO_ANSWER) EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots the host did not answer in time");
  else if (answer == HOST_WAIT_BROKEN) EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots wait for the host failed");
  return answer;
}

void CProvider::do_watch_snap() {
  HandleHolder w(open_xenbus_device());
  if (!w.valid()) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"do_watch_snap can not open xenstore\n");
    return;
  }
  HandleHolder r(open_xenbus_device());
  if (!r.valid()) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L" failed to open xenstore\n");
    return;
  }
  xb_watch(w.get(), SNAP_FLAG_KEY, "0");
  char ret[XS_MSG_SIZE];
  memset_s(ret, sizeof(ret), 0, sizeof(ret));
  bool done = false;
  while (!done && xb_wait_event(w.get(), ret) == 0) {
    if (strstr(ret, SNAP_FLAG_KEY)) {
      char *v = xb_read(r.get(), SNAP_FLAG_KEY);
      done = v && strcmp(v, "3") == 0;
      free(v);
    }
    memset_s(ret, sizeof(ret), 0, sizeof(ret));
  }
}

int CProvider::RequestHostSnapshot() {
  CFunctionTracer ft(L"CProvider::RequestHostSnapshot");
  HandleHolder h(open_xenbus_device());
  if (!h.valid()) return 1;
  if (xb_write(h.get(), SNAP_FLAG_KEY, "1") != 0) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"CommitSnapshots xb_writer Failed");
    return 1;
  }
  h.reset();
  do_watch_snap();
  return 0;
}
