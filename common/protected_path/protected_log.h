// A plain-text log that a program running as SYSTEM or elevated keeps at a
// fixed path, such as one under "C:\Program Files (x86)", which any user may
// have made where Windows lives on another drive. It is written only where
// no one else could have changed the way to it.
#pragma once
#include <windows.h>

// Appends `line` (the whole line, its end included) to the log `name` of the
// folder `folder` ("X:\...", without a final backslash), made when missing.
// The folder and every folder from its volume root down must pass
// HoldProtectedFolder (protected_path.h), and stay held, without delete
// sharing, until the write is done. The log is opened through the held
// folder's handle, as itself: a link, a folder or a file with other names
// too is not written through. With a
// `size_limit`, a log of that many bytes or more is first deleted through
// its own handle, never by its path; a NULL `line` applies that rule alone.
// 1 when the log was opened for the line (or, for a NULL line, its folder
// passed); 0 when it was not, with the last error set. Nothing is logged.
// The caller serialises its own threads' lines.
int WriteProtectedLog(const char *folder, const char *name, const char *line, DWORD size_limit);
