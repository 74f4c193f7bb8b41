// Registry text values read safely: the tools store REG_SZ values without a
// terminating NUL, so every read leaves room for one.
#pragma once
#include <windows.h>

// Reads value `name` into `text`, zero-filled; at most MAX_PATH - 1 bytes, so
// the text is always terminated. A value that does not fit is a failed read
// (ERROR_MORE_DATA). On failure `text` is empty. The registry's result.
LSTATUS ReadRegistryText(HKEY key, const char *name, char (&text)[MAX_PATH]);
