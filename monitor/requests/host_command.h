// Host commands: the host names a script in the command folder, its
// parameters and the script's SHA-256 digest in control/zyr/command; the
// monitor checks the command, runs the script through the command interpreter
// and writes the check result and then the run's result to
// control/zyr/command_result.
#pragma once
#include <windows.h>

#include <stddef.h>

#include "monitor/base/system_files.h"
#include "xenstore/xenbus.h"

const size_t kCommandBufferSize = 1024;

// Result codes of CheckArg, written to control/zyr/command_result.
enum CommandCheck {
  kCommandAccepted = 1,
  kCommandBad = 2,       // fewer than four pieces, a refused character, a type or extension that does not fit
  kCommandNoScript = 3,  // no such script in a command folder that may be used
  kCommandDigest = 4,    // the script cannot be hashed, or the digest is short or differs
};

// Splits and checks the command in `buffer` (cut into fields in place). The
// three fields point into the buffer. On kCommandAccepted *script holds the
// command folder, the way down to it and the script, which stays open without
// write or delete sharing so that what runs is what was hashed: the caller
// runs the script with it. Otherwise *script holds nothing.
int CheckArg(char *buffer, char **type, char **file, char **para, SystemFiles *script);
// The command folder: C:\Runbox, or x:\reg\Runbox in Windows PE mode.
const char *CommandFolder();
// The command line that runs the script: the system's cmd.exe by full path,
// the script's path quoted, then the parameters: 1, or 0 when the system
// folder cannot be found or the line does not fit in `size` bytes.
int FormCommandLine(const char *file, const char *para, char *out, size_t size);
// Checks and runs one command value: writes the check result and, after a 1,
// the run's result (an exit code of 1 as 10) to control/zyr/command_result,
// and keeps each as the last command result.
void RunHostCommand(xenbus_handle h, const char *value);
// Thread body; the argument is the connection that watches control/zyr/command.
unsigned __stdcall do_watch_os_command(void *watch_connection);
