// Path pieces Setup builds its folders and files from; every buffer is
// MAX_PATH bytes.
#pragma once
#include <windows.h>

// "folder\name" into out: false (out unusable) when it does not fit.
bool join_path(char *out, const char *folder, const char *name);
// Drops one trailing backslash.
void strip_backslash(char *path);
// The same for wide paths (MAX_PATH WCHARs): out holds as much as fits.
bool join_wide_path(WCHAR *out, const WCHAR *folder, const WCHAR *name);
void strip_wide_backslash(WCHAR *path);
// The folder Setup.exe runs from, without a trailing backslash: false, with
// out empty, when the module path cannot be read whole.
bool own_folder(char *out);
