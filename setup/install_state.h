// The install state the tools keep under HKLM SYSTEM\Setup\QuarnexPV, as
// Setup reads it (it never writes it), Setup's own version and the version
// comparison of the upgrade flow.
#pragma once
#include <windows.h>

// The flow: 1 upgrade (installflag "true"), 2 conversion (p2vflag "1"), 0
// fresh install (also when the key cannot be opened).
int check_pvdriver();
// installflag is exactly "true".
bool IsPVDriverInstalled();
// The installed version (NewVersion, else VersionInfo) into a MAX_PATH
// buffer; empty when neither can be read.
void GetPVDriverVersion(char *version);
// "ProductVersion" of the program file's own version resource into a
// MAX_PATH buffer; empty when there is none.
void GetSetupVersion(char *version);
// Dotted versions compared field by field as numbers (a missing field or one
// without digits is 0): negative, 0 or positive as for strcmp.
int CompareVersionText(const char *a, const char *b);
