// Free space of the system drive, as the installation aids, Setup and the
// health check measure it before an upgrade.
#pragma once
#include <windows.h>

// Free space on "C:\" available to the calling user (disk quotas count), in
// mebibytes with its fraction; 0.0 when it cannot be measured. Uses
// GetDiskFreeSpaceExA where kernel32 has it, else the classic cluster figures.
double GetFreeSpaceMB(void);
