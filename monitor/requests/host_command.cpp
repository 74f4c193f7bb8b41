#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "common/win_holders.h"
#include "monitor/requests/command_result.h"
#include "monitor/requests/host_command.h"
#include "monitor/requests/sha256.h"
#include "monitor/base/xs_string.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_start.h"
#include "monitor/base/system_files.h"
#include "monitor/base/worker_thread.h"

namespace {

const char kCommandKey[] = "control/zyr/command";
const char kResultKey[] = "control/zyr/command_result";

// Refused anywhere in the field, in this order. A double quote would end the
// quoted script path or change how cmd.exe strips the quotes; cmd.exe expands
// "%...%" before it parses the line, so a variable's value could bring in a
// separator that the lists refuse.
const char *const kFileNameRefused[] = {"<", ">", "\\", "/", "..", "&", "|", ";", "$", " ", "\"", "%"};
const char *const kParameterRefused[] = {"<", ">", "\\", "/", "&", "|", ";", "$", "?", ",", "*", "{", "}", "\"", "%"};

struct CommandType {
  const char *type;
  const char *extension;
};
const CommandType kTypes[] = {{"bat", ".bat"}, {"vbs", ".vbs"}, {"psl", ".psl"}};

template <size_t N>
bool holds_refused(const char *field, const char *const (&refused)[N]) {
  for (const char *c : refused)
    if (strstr(field, c)) return true;
  // Control characters end a command line or a line of the script.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(field); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

// Cuts the buffer at every '>' (a run separates like one) and drops the
// marker character of each piece. Fills at most `max` fields; the number of
// pieces found.
size_t split_pieces(char *buffer, char **fields, size_t max) {
  size_t count = 0;
  char *p = buffer;
  for (;;) {
    while (*p == '>') ++p;
    if (!*p) break;
    char *start = p;
    while (*p && *p != '>') ++p;
    bool more = *p != '\0';
    *p = '\0';
    // The piece's first character is its marker.
    char *field = start + 1;
    if (count < max) fields[count] = field;
    else fields[max - 1] = field;  // the last piece is the digest field
    ++count;
    if (!more) break;
    ++p;
  }
  return count;
}

void write_result(xenbus_handle h, const char *text) {
  SetLastCommandResult(text);
  xb_write(h, kResultKey, text);
}

}  // namespace

const char *CommandFolder() { return ReadShared(&g_normal_mode) ? "C:\\Runbox" : "x:\\reg\\Runbox"; }

int FormCommandLine(const char *file, const char *para, char *out, size_t size) {
  char cmd[MAX_PATH];
  if (!SystemProgramPath("cmd.exe", cmd)) return 0;
  // cmd.exe drops the first and the last quote after /C, so the script's path
  // stays quoted and the parameters stay its arguments.
  int n = snprintf(out, size, "\"%s\" /C \"\"%s\\%s\" %s\"", cmd, CommandFolder(), file, para);
  return n > 0 && static_cast<size_t>(n) < size;
}

int CheckArg(char *buffer, char **type, char **file, char **para, SystemFiles *script) {
  script->Release();
  char *fields[4] = {NULL, NULL, NULL, NULL};
  size_t pieces = split_pieces(buffer, fields, 4);
  *type = fields[0];
  *file = fields[1];
  *para = fields[2];
  char *check = fields[3];
  if (pieces < 4) {
    GW_LOG("pchCmdType=%p, pchFileName=%p, pchPara=%p, pchCheck=%p.", static_cast<void *>(*type),
           static_cast<void *>(*file), static_cast<void *>(*para), static_cast<void *>(check));
    return kCommandBad;
  }
  if (holds_refused(*file, kFileNameRefused)) {
    GW_LOG("Check the file name error, pchFileName=%s.", *file);
    return kCommandBad;
  }
  if (holds_refused(*para, kParameterRefused)) {
    GW_LOG("Check the parameters error, pchPara=%s.", *para);
    return kCommandBad;
  }
  const CommandType *matched = NULL;
  for (const CommandType &t : kTypes)
    if (strcmp(*type, t.type) == 0) {
      matched = &t;
      break;
    }
  if (!matched) {
    GW_LOG("The cmd type is Invalid, pchCmdType=%s.", *type);
    return kCommandBad;
  }
  if (!strstr(*file, matched->extension)) return kCommandBad;

  char path[kCommandBufferSize];
  int n = snprintf(path, sizeof(path), "%s\\%s", CommandFolder(), *file);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    GW_LOG("The file not exist.");
    return kCommandNoScript;
  }
  // The scripts run as LocalSystem: only from a folder that no one but
  // SYSTEM and the administrators can add to or change, below folders that
  // no one else can point elsewhere; all of it held until the script ends.
  char failed[MAX_PATH];
  if (!HoldSystemFolder(CommandFolder(), script, failed)) {
    if (strcmp(failed, CommandFolder()) == 0)
      GW_LOG("The command folder %s is not protected; nothing from it is run.", CommandFolder());
    else
      GW_LOG("The command folder %s lies below %s, which is not protected; nothing from it is run.", CommandFolder(),
             failed);
    return kCommandNoScript;
  }
  // Hashed from this one open file, held without write or delete sharing
  // until the script has ended.
  HANDLE opened = INVALID_HANDLE_VALUE;
  BYTE digest[kSha256DigestSize];
  int result = kCommandAccepted;
  if (!HoldSystemFile(script, *file, kReadWhileRunning, NULL, &opened))
    WriteDebugLog("sha256sum", __LINE__, "Checksum file error.");
  if (opened == INVALID_HANDLE_VALUE || !sha256_of_open_file(opened, digest)) {
    GW_LOG("Get sha256sum error.");
    result = kCommandDigest;
  } else if (strlen(check) < kSha256HexSize) {
    GW_LOG("sha256sum num is too short.");
    result = kCommandDigest;
  } else if (!sha256_hex_matches(check, digest)) {
    GW_LOG("sha256sum not equal.");
    result = kCommandDigest;
  }
  if (result != kCommandAccepted) script->Release();
  return result;
}

void RunHostCommand(xenbus_handle h, const char *value) {
  char buffer[kCommandBufferSize];
  char text[kCommandResultSize];
  size_t length = strlen(value);
  // A longer value may have been cut on its way here (a reply's payload ends
  // at XS_MAX_PAYLOAD bytes); a cut command is refused, never run.
  if (length >= XS_MAX_PAYLOAD || length >= sizeof(buffer)) {
    GW_LOG("The command is too long (%u characters); it is refused.", static_cast<unsigned>(length));
    snprintf(text, sizeof(text), "%d", kCommandBad);
    write_result(h, text);
    return;
  }
  memcpy(buffer, value, length + 1);
  char *type = NULL, *file = NULL, *para = NULL;
  SystemFiles script;
  int check = CheckArg(buffer, &type, &file, &para, &script);
  snprintf(text, sizeof(text), "%d", check);
  write_result(h, text);
  if (check != kCommandAccepted) return;

  char line[kCommandBufferSize + MAX_PATH + 64];
  LONG result;
  if (FormCommandLine(file, para, line, sizeof(line))) {
    GW_LOG("File name is %s.", file);
    result = static_cast<LONG>(invokeExeFile_wait(line, &script));
  } else {
    GW_LOG("The command line for %s cannot be formed.", file);
    result = static_cast<LONG>(ERROR_PATH_NOT_FOUND);
  }
  if (result != 0) GW_LOG("Call invokeExeFile_wait do Command Fail ret = %ld.", static_cast<long>(result));
  if (result == 1) {
    result = 10;
    GW_LOG("Change the exitCode(1) to exitCode(10),dwRet=%ld.", static_cast<long>(result));
  }
  snprintf(text, sizeof(text), "%ld", static_cast<long>(result));
  write_result(h, text);
}

unsigned __stdcall do_watch_os_command(void *arg) {
  xenbus_handle watch = static_cast<xenbus_handle>(arg);
  xenbus_handle request = open_xenbus_device();
  if (request == INVALID_HANDLE_VALUE) {
    GW_LOG("Open xenstore failed!");
    EndMonitorProcess();
  }
  SetLastCommandResult("");
  char event[XS_MSG_SIZE];
  for (;;) {
    memset(event, 0, sizeof(event));
    if (xb_wait_event(watch, event) != 0) break;
    if (!strstr(event, kCommandKey)) continue;
    XsString value(xb_read(request, kCommandKey));
    if (!value.get() || value.is(" ") || value.is("ENOENT")) continue;
    // Reset before the check, so that a command runs at most once.
    xb_write(request, kCommandKey, " ");
    RunHostCommand(request, value.get());
  }
  CloseHandle(watch);
  CloseHandle(request);
  return 0;
}
