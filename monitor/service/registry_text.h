// Reading a REG_SZ value that may be stored without a terminating NUL.
#pragma once
#include <windows.h>

// Reads the value into a zero-filled buffer, one byte short of its size, so
// that the text always ends inside it. The registry's result; the buffer is
// empty after a failure.
LSTATUS ReadRegistryText(HKEY key, const char *name, char *buffer, DWORD size);
