/*
 * Keeps the last command result in one lock-guarded buffer, so the host-command thread can replace
 * it while a resume reads a whole copy.
 */
#include <windows.h>

#include <stdio.h>

#include "monitor/requests/command_result.h"

namespace {

struct ResultStore {
  CRITICAL_SECTION cs;
  char text[kCommandResultSize];
  // text() zero-fills the buffer, so a read before any set gives an empty string.
  ResultStore() : text() { InitializeCriticalSection(&cs); }
};
ResultStore g_lastCommandResult;

}  // namespace

void SetLastCommandResult(const char *text) {
  EnterCriticalSection(&g_lastCommandResult.cs);
  // A null text is stored as empty, and a longer text is cut to fit the buffer.
  snprintf(g_lastCommandResult.text, sizeof(g_lastCommandResult.text), "%s", text ? text : "");
  LeaveCriticalSection(&g_lastCommandResult.cs);
}

void GetLastCommandResult(char *out, size_t size) {
  if (!out || size == 0) return;
  EnterCriticalSection(&g_lastCommandResult.cs);
  snprintf(out, size, "%s", g_lastCommandResult.text);
  LeaveCriticalSection(&g_lastCommandResult.cs);
}
