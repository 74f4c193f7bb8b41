// The checks Setup makes before it changes anything: the compatibility mode
// and, before a physical-to-virtual upgrade, the Xen platform PCI device.
#pragma once
#include <windows.h>

// Enumeration key of the Xen platform PCI device under HKLM.
extern const char XENPCI_REG[];

// 1 when the version Windows reports differs from the kernel file's
// (a compatibility mode), 0 when they agree, -1 when either is unknown.
int CheckCompatibilityMode();
// major * 10 + minor of ntoskrnl.exe in the system folder; 0 when unknown.
unsigned GetKernelFileVersion();
// The first device instance has the System class, the service "XenPCI" and
// ConfigFlags 0.
bool CheckXenPCI();
