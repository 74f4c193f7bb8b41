// The health check's items about the emulated DVD-ROM drive that carries the
// upgrade medium: its drive letter, its type, the CD-ROM allocation policy
// and a copy from the medium; with the repairs.
#pragma once
#include <windows.h>

#include <stddef.h>

const size_t kCdromNameSize = 260;
// Outside programs started by the health check are given this long to end.
const DWORD kHealthProgramTimeoutMs = 120000;

// Set when the repair wrote the allocation policy; never cleared while the
// monitor runs (item 5 then reports 2 at once).
extern bool g_allocationRepaired;

// The DVD-ROM drive name into out (kCdromNameSize bytes): a drive such as
// "D:", "cdrom-error" (no value of the emulated drive) or "reg-error".
void GetCdromSymbolName(char *out);
// Runs devcon.exe of the install folder to enable the drive: true when it
// ended with exit code 0.
BOOL EnableCdrom();
// Enables the drive and mounts it at the first free letter from C to Z.
BOOL AllocateCdromLetter();
// Makes `letter` the mount point of \Device\CdRom0's volume.
BOOL MountCdromLetter(char letter);
// Item 5: 0, 1, or 2 once the repair has written the policy.
int CheckGroupPolicy(int mode);
// 0 when the drive reports a size within six tries 1000 ms apart, else 1.
int CheckISOSize(const char *drive);
// Item 7 when it runs: copies UpgradeInfo.ini from the drive to C:\ and
// deletes the copy, both through the copy's own handle; a link or a file with
// other names at that name is neither written nor deleted. 0 or 1.
int TestISOCopy(const char *drive);
