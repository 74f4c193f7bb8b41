// The snapshot programs' reporting: debugger output and the event log
// (source "TQ", event id 77777). Texts are formatted with wide printf
// conventions; print wide strings with %ls so every build prints the same.
#pragma once
#include <windows.h>

#define SNAP_EVENT_SOURCE L"TQ"
#define SNAP_EVENT_ID 77777

// Writes the text to the debugger, or nothing when it needs 4096 characters or more.
void DebugPrint(LPCWSTR fmt, ...);
// One entry of type EVENTLOG_ERROR_TYPE or EVENTLOG_INFORMATION_TYPE (other
// types write nothing); a text of more than 255 characters writes nothing.
void EventLogPrint(WORD type, LPCWSTR fmt, ...);
