// Reading a REG_SZ value that may be stored without a terminating NUL.
#pragma once
#include <stddef.h>

#include <windows.h>

// Reads the value into a zero-filled buffer, one byte short of its size, so
// that the text always ends inside it; a value that does not fit is a failed
// read (ERROR_MORE_DATA). The registry's result; the buffer is empty after a
// failure.
LSTATUS ReadRegistryText(HKEY key, const char *name, char *buffer, DWORD size);

template <size_t N>
LSTATUS ReadRegistryText(HKEY key, const char *name, char (&text)[N]) {
  return ReadRegistryText(key, name, text, static_cast<DWORD>(N));
}
