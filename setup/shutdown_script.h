// The staged script C:\zyrtools_temp\pvdriver\shutdown.bat: registered as a
// machine shutdown script of the local Group Policy, or run at once after a
// physical-to-virtual conversion. On 64-bit Windows both run with WOW64
// file-system redirection off, so that the 32-bit Setup reaches the real
// System32 folder and starts 64-bit programs.
#pragma once
#include <windows.h>

#include "common/policy_script/policy_script.h"  // kShutdownScript

// The registration, inside the redirection wrapper; false when it failed.
bool AddGpoScriptWow64();
// Runs the script at once and waits for it, inside the redirection wrapper;
// false when it could not be started.
bool ExecShutdownBat();
// Adds the script to scripts.ini, raises gpt.ini's version and refreshes the
// policy. False when a policy file cannot be written or gpupdate not started.
bool AddGpoScript();
// RemoveGoneShutdownScript with redirection off on 64-bit Windows, and the
// machine policy refreshed when entries went. True when there was nothing to
// do or the entries are out; false when a policy file could not be read whole
// or written.
bool RemoveGoneGpoScript();
// The same whether the script is there or not: for a registration whose
// script lies in a staging root Setup did not make.
bool RemoveGpoScript();
// Creates `path` and its missing parents: 0, or -1 when the last creation fails.
int MakeDirectoryTree(const char *path);
// How long gpupdate may take before Setup goes on without it.
extern const DWORD kGpupdateWaitMs;
