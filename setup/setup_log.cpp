#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include "setup/setup_log.h"
#include "setup/setup_state.h"

void WriteSetupLog(const char *format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  message[sizeof(message) - 1] = 0;

  SYSTEMTIME now;
  GetLocalTime(&now);
  char stamp[101];
  snprintf(stamp, sizeof(stamp), "%04u-%02u-%02u %02u:%02u:%02u", unsigned(now.wYear), unsigned(now.wMonth),
           unsigned(now.wDay), unsigned(now.wHour), unsigned(now.wMinute), unsigned(now.wSecond));

  char path[MAX_PATH];
  snprintf(path, sizeof(path), "%s\\hollinpack.log", bIsWow64 ? "C:\\Program Files (x86)" : "C:\\Program Files");
  // Binary: the line carries its own CR LF, which text mode would double.
  FILE *log = fopen(path, "a+b");
  if (!log) {
    printf("Can not open the log file!\n");
    return;
  }
  fprintf(log, "%s : [Setup] %s\r\n", stamp, message);
  fclose(log);
}
