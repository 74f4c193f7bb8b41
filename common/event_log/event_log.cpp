/*
 * Formats wide printf-style texts in fixed stack buffers for the debugger or the event log; a text
 * that fails to format, including one too long to fit, is dropped, not cut short.
 */
#include "common/event_log/event_log.h"

#include <strsafe.h>

static const size_t kDebugChars = 4096;
static const size_t kEventChars = 256;

void DebugPrint(LPCWSTR fmt, ...) {
  WCHAR text[kDebugChars];
  va_list ap;
  va_start(ap, fmt);
  HRESULT hr = StringCchVPrintfW(text, kDebugChars, fmt, ap);
  va_end(ap);
  if (SUCCEEDED(hr)) OutputDebugStringW(text);
}

void EventLogPrint(WORD type, LPCWSTR fmt, ...) {
  WCHAR text[kEventChars];
  va_list ap;
  va_start(ap, fmt);
  HRESULT hr = StringCchVPrintfW(text, kEventChars, fmt, ap);
  va_end(ap);
  if (FAILED(hr)) return;
  // The source is registered afresh for each entry, so no handle outlives a call.
  HANDLE source = RegisterEventSourceW(NULL, SNAP_EVENT_SOURCE);
  if (!source) return;
  LPCWSTR strings[1] = {text};
  if (type == EVENTLOG_INFORMATION_TYPE || type == EVENTLOG_ERROR_TYPE)
    ReportEventW(source, type, 0, SNAP_EVENT_ID, NULL, 1, 0, strings, NULL);
  DeregisterEventSource(source);
}
