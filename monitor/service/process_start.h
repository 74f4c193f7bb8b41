// Starting outside programs by full path, hidden, without waiting.
#pragma once
#include <windows.h>

// Starts `image` (a full path) as "\"image\" arguments" with a hidden window
// and does not wait for it: 1 when it started, else 0.
int StartProgramHidden(const char *image, const char *arguments);
// The full path of a program in the system folder ("...\System32\name") into
// out (MAX_PATH bytes): 1, or 0.
int SystemProgramPath(const char *name, char *out);
