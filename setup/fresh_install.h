// The fresh install: the installer package for the running Windows, found in
// the media folder and started; and the hidden process start Setup uses for
// every program it runs.
#pragma once
#include <windows.h>

// Starts the package from "PVDriver" beside the program file with `arguments`
// (Setup's own, quoted again). False when no package was found or it could
// not be started.
bool InstallPVDriver(const char *arguments);
// Looks for the package in `folder`: a file (not a folder) whose name holds
// "pvdriver" and osTag and ends in ".exe" or ".msi"; starts the first one,
// without waiting. False when there is none or its start failed.
bool FindExe(const char *folder, const char *arguments);
// Starts `commandLine` (its first token is the program) with a hidden window,
// no inherited handles; with `wait`, waits until it ends. False when the start
// failed (logged). The exit code is not read.
bool InvokeExeFile(const char *commandLine, BOOL wait);
// As InvokeExeFile with wait, but waits at most `waitMs`; *ended tells
// whether the program ended within that time.
bool InvokeExeFileBounded(const char *commandLine, DWORD waitMs, bool *ended);
