// The tools' machine shutdown script in the local Group Policy files
// (System32\GroupPolicy\Machine\Scripts\scripts.ini and GroupPolicy\gpt.ini),
// as Setup registers it and as Setup and the monitor take it out again.
//
// The registration names C:\zyrtools_temp\pvdriver\shutdown.bat, which
// Windows runs as SYSTEM at every shutdown. Once the staged script is gone,
// any user who can create the folder again can place a script of their own
// there, so a registration must not outlive its script; nor may it name one
// in a folder that others may have written or may move aside: Setup takes it
// out before it moves such a staging root aside, and Setup and the monitor
// take out one whose script is not in the root Setup made.
//
// Paths start from the system folder as GetSystemDirectory reports it: a
// 32-bit caller on 64-bit Windows switches WOW64 redirection off around these
// calls. Nothing here loads a DLL or refreshes the policy; the caller does.
#pragma once
#include <windows.h>

extern const char kShutdownScript[];  // "C:\zyrtools_temp\pvdriver\shutdown.bat"

// Receives one line of text for the caller's own log.
typedef void (*PolicyLog)(const char *line);

// The scripts.ini and gpt.ini paths under the system folder (MAX_PATH bytes
// each); false (logged "GetSystemDirectory Failed") when they do not fit.
bool PolicyFilePaths(char *scriptsIni, char *gptIni, PolicyLog log);
// Writes one value of an INI file (NULL deletes the key); false, logged, when
// the write fails.
bool WritePolicyValue(const char *section, const char *key, const char *value, const char *file, PolicyLog log);
// Raises [General] Version of gpt.ini by one ("1" when it is missing or not a
// number), so that Windows reads the policy files again; false when the write
// fails.
bool RaisePolicyVersion(const char *gptIni, PolicyLog log);

// Takes every entry naming the script out of [Shutdown] and raises the policy
// version; the log line gives `why`. Windows runs the entries from 0 up to
// the first empty number: the entries of that run after the first of ours
// move down in their order, so the same scripts still run in the same order;
// entries beyond the first empty number never ran and stay as they are.
// 1 when entries went (the caller refreshes the machine policy), 0 when there
// was nothing to do, -1 when scripts.ini could not be read whole or a write
// failed (logged; every other script stays listed).
int RemoveShutdownScript(PolicyLog log, const char *why);
// RemoveShutdownScript once the script is known to be gone (any other answer
// of the file system counts as present), or once it is not in the root Setup
// made, held by the folder rule (HoldSetupsStagingRoot); 0 while it is there.
int RemoveGoneShutdownScript(PolicyLog log);
