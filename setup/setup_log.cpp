#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/protected_path/protected_log.h"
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

  char line[sizeof(stamp) + sizeof(message) + 16];
  snprintf(line, sizeof(line), "%s : [Setup] %s\r\n", stamp, message);
  // Where Windows names its Program Files folder otherwise, any user may
  // make this one: the log is written only where no one but SYSTEM and the
  // administrators could have changed the way to it, and never through a
  // link or another name of a file.
  if (!WriteProtectedLog(bIsWow64 ? "C:\\Program Files (x86)" : "C:\\Program Files", "hollinpack.log", line, 0))
    printf("Can not open the log file!\n");
}
