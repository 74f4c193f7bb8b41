// The health check before an upgrade: the host writes "check" or "repair" to
// control/zyr/upgrade/inspection; the monitor evaluates eleven items and
// writes their codes to control/zyr/upgrade/inspect-result.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// Set by a successful tray repair; never cleared while the monitor runs
// (item 1 then reports 2 without testing again).
extern bool g_trayRepaired;

// Runs the eleven items (mode 0 check, 1 repair) and writes the result text
// with the report writer; the text into `result` (260 bytes) when not NULL.
void do_heathcheck(xenbus_handle h, int mode, char *result = NULL);
// Thread body; the argument is the connection that watches the inspection key.
unsigned __stdcall do_watch_inspection(void *watch_connection);

BOOL CheckUpgradeTray();
// Starts the tray program with -i; true when it ended with exit code 0, and
// then the tray mark is set.
BOOL RepairUpgradeTray();
BOOL CheckUpgradeService();
// Item 8: 0 when PATH holds the system root, system32 and Wbem folders, else 1.
int CheckPath();
// The system root (at most 29 characters) into root (30 bytes): 0, or 1.
int GetSysRoot(char *root);
// Class 1 (the root), 2 (system32), 3 (Wbem) or 0 of one PATH entry.
int CheckPathItem(const char *entry, const char *root);
int CheckPvInstallFile();
int CheckUpdateGroupPolicy();
BOOL IsWindowsNT5();
int CheckUpdateCmd();
