// Disk offline: before the host hot-unplugs a paravirtual disk it writes the
// disk's number to control/zyr/offline-disk-index; the monitor dismounts the
// disk's volumes, takes the disk offline with diskpart and answers
// control/zyr/offline-disk-flag = "1".
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// 1 with *disk for a value naming a disk that may be taken offline (1 to 127,
// read as atol reads it: leading blanks, a sign, then digits), else 0.
int ParseOfflineDiskIndex(const char *text, int *disk);
// Takes disk n offline, with requests on h: 1 when it was let go of and the
// flag was written, else 0. Nothing is taken offline, and no flag written,
// when the disk holds part of a volume the system needs or one of its
// volumes cannot be locked.
int OfflineDisk(xenbus_handle h, int n);
// Reads control/zyr/offline-disk-index on h and serves the disk it names:
// OfflineDisk's answer, or 0 when the value names no disk.
int ServeOfflineRequest(xenbus_handle h);
// Called by the main loop for each event of the index key: wakes the one
// offline worker, starting it first when it does not run yet.
void RequestDiskOffline();
// The offline worker's thread body, no argument: one connection of its own
// for its life; each pass serves the index as it then stands, so requests
// that arrive while it is busy fold into one.
unsigned __stdcall do_offline_disk(void *unused);
