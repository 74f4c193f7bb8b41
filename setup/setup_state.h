// Process-wide state of Setup, set once at the start of main and read by
// every step after it.
#pragma once
#include <windows.h>

// 64-bit Windows (Setup runs there under WOW64); known before the first log line.
extern BOOL bIsWow64;
// The system default locale: 2052 chooses the Chinese texts.
extern LCID systemLcid;
// "/quiet": no message boxes, confirmations count as yes.
extern BOOL quietMode;
// Names the installer package of the running Windows ("win2012R2-64bit").
extern char osTag[512];
// Cleared on Windows 2000, where the tools cannot be upgraded in place.
extern BOOL upgradeSupported;
