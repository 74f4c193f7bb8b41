// The install-state key HKLM SYSTEM\Setup\QuarnexPV, as Setup and the monitor
// both read it. The monitor's writes open the key by its own name (with a
// trailing backslash), and only Setup reads installflag and p2vflag.
#pragma once
#include <windows.h>

extern const char kInstallStateKey[];  // "SYSTEM\Setup\QuarnexPV", under HKLM

// The installed tools version: NewVersion, and VersionInfo only when
// NewVersion does not exist, into a zero-filled MAX_PATH buffer (at most
// MAX_PATH - 1 characters). The result of the last read: ERROR_FILE_NOT_FOUND
// when neither value exists; the text is empty after any failure.
LSTATUS ReadInstalledVersion(HKEY key, char (&version)[MAX_PATH]);
