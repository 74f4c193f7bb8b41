// The running Windows as Setup names it: the OS tag in the installer
// package's file name and the OS directory of the upgrade tree.
#pragma once
#include <windows.h>

// Fills osTag and `osDir` (512 bytes) from the product name; clears
// upgradeSupported on Windows 2000. False for a Windows not in the table.
bool GetOSVersion(char *osDir);
// The table's decision for a product name: false when no row matches.
bool LookupOS(const char *productName, BOOL is64, char *tag, char *dir, BOOL *supported);
