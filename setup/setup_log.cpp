#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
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
  // Where Windows names its Program Files folder otherwise, any user may make
  // this one: a log that is a link, or another name of a file (a hard link
  // to an administrators' file), is not written through.
  HandleHolder log(CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL));
  BY_HANDLE_FILE_INFORMATION info;
  if (!log.valid() || !GetFileInformationByHandle(log.get(), &info) || info.nNumberOfLinks != 1 ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    printf("Can not open the log file!\n");
    return;
  }
  char line[sizeof(stamp) + sizeof(message) + 16];
  int len = snprintf(line, sizeof(line), "%s : [Setup] %s\r\n", stamp, message);
  DWORD written = 0;
  if (len > 0) WriteFile(log.get(), line, DWORD(strlen(line)), &written, NULL);
}
