// Event log: every reported entry becomes a record of the machine with its
// source, type, category, id and strings.
#include <windows.h>

#include "sim/core/sim_core.h"

using namespace sim;

namespace {

// Each handle from register_source is one of these, and report reads the stored source name back
// from it for every entry.
struct EventSource : Object {
  std::string source;
};

// The fault point is checked before any object exists, so an injected failure returns null with
// the error set and leaves no handle behind; a null source name reaches here as an empty string.
HANDLE register_source(const std::string &source) {
  if (auto e = fault("eventlog.register")) {
    set_error(*e);
    return nullptr;
  }
  auto s = std::make_shared<EventSource>();
  s->source = source;
  return add_handle(s);
}

// The handle is checked before the fault point, so a bad handle fails with ERROR_INVALID_HANDLE
// even while "eventlog.report" is armed; only the size of the binary data is recorded, never its
// bytes.
BOOL report(HANDLE h, WORD type, WORD category, DWORD id, const std::vector<std::string> &strings, DWORD data_size) {
  auto s = get<EventSource>(h);
  if (!s) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto e = fault("eventlog.report")) {
    set_error(*e);
    return FALSE;
  }
  append_record("eventlog", {{"source", s->source},
                             {"type", type},
                             {"category", category},
                             {"id", id},
                             {"strings", strings},
                             {"data_size", data_size}});
  return TRUE;
}

}  // namespace

extern "C" {

HANDLE WINAPI RegisterEventSourceA(LPCSTR, LPCSTR source) {
  return register_source(source ? to_utf8(from_ansi(source)) : "");
}
HANDLE WINAPI RegisterEventSourceW(LPCWSTR, LPCWSTR source) { return register_source(source ? to_utf8(source) : ""); }

BOOL WINAPI DeregisterEventSource(HANDLE h) {
  if (!get<EventSource>(h)) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The handle is removed before the fault check, so a failing deregistration still closes it, and
  // a second call then fails with ERROR_INVALID_HANDLE.
  remove_handle(h);
  if (auto e = fault("eventlog.deregister")) {
    set_error(*e);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI ReportEventA(HANDLE h, WORD type, WORD category, DWORD id, PVOID, WORD n, DWORD data_size,
                         LPCSTR *strings, LPVOID) {
  std::vector<std::string> s;
  // A null entry becomes an empty string, so the recorded list keeps all n strings in their
  // positions.
  for (WORD i = 0; i < n; ++i) s.push_back(strings[i] ? to_utf8(from_ansi(strings[i])) : "");
  return report(h, type, category, id, s, data_size);
}

BOOL WINAPI ReportEventW(HANDLE h, WORD type, WORD category, DWORD id, PVOID, WORD n, DWORD data_size,
                         LPCWSTR *strings, LPVOID) {
  std::vector<std::string> s;
  for (WORD i = 0; i < n; ++i) s.push_back(strings[i] ? to_utf8(strings[i]) : "");
  return report(h, type, category, id, s, data_size);
}

}  // extern "C"
