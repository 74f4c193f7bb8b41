// The BIOS test that keeps the service from running outside a Xen guest.
#pragma once
#include <windows.h>

// TRUE when the BIOS system manufacturer begins with "Xen" (case-sensitive).
BOOL IsXenPlatform();
