// The driver version report: control/zyr/pvdriver-version and the staged
// upgrade's control/zyr/upgrade/version/pvdriver.
#pragma once
#include "xenstore/xenbus.h"

// Writes both version keys (the upgrade key only when an upgrade is staged).
void SetPvDriverVer(xenbus_handle h);
// Fills out (260 bytes) with the staged upgrade's version, or leaves it empty.
void SetUpgradeIniVersion(char *out);
// Fills out (260 bytes) with "2.a.b.c" from bin\version.ini, or leaves it empty.
void GetPVDriverVersionFile(char *out);
// Removes spaces, tabs, carriage returns and line feeds in place; returns text.
char *StripWhitespace(char *text);
