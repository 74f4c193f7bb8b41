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
// The drive letters whose volumes the system itself needs (the Windows
// folder's and the page files'): 26 flags, 1 for such a letter.
void SystemVolumeLetters(BYTE letters[26]);
// Takes disk n offline (one request, under the offline lock): 1 when diskpart
// ended with 0 and the flag was written, else 0.
int OfflineDisk(xenbus_handle h, int n);
// Thread body, no argument: one request on a connection of its own.
unsigned __stdcall do_offline_disk(void *unused);
