// ipcarry: copies the TCP/IP interface settings of the Xen paravirtual
// adapters onto the emulated adapters listed under NetworkCards, pairing the
// two lists by position.
#pragma once
#include <windows.h>

#include "common/win_holders.h"

#define IPCARRY_SLOT_SIZE 64       // one adapter identifier, NUL included
#define IPCARRY_MAX_QEMU_NETS 100  // NetworkCards entries listed
#define IPCARRY_MAX_XEN_NETS 300   // Xen adapters listed
#define IPCARRY_KEY_PATH_SIZE 1024 // a registry key path formed from a list entry

// NetworkCards "ServiceName" values, in the registry's enumeration order.
extern char g_qemuNetGUID[IPCARRY_MAX_QEMU_NETS][IPCARRY_SLOT_SIZE];
extern int g_qemuNetCount;
// "NetCfgInstanceId" of the network class instances whose DriverDesc holds "Xen".
extern char g_xenNetGUID[IPCARRY_MAX_XEN_NETS][IPCARRY_SLOT_SIZE];
extern int g_xenNetCount;

// Fills the NetworkCards list. 0, or -1 when a key cannot be opened, listed or read.
int getQemuNetGUID(void);
// Fills the Xen list from class instance 0001 up to the first missing one.
// 0, or -1 when a Xen adapter's NetCfgInstanceId cannot be read.
int getXenNetGUID(void);
// Whether the adapter with this identifier is a Xen adapter, by its own
// network class instance (the one whose NetCfgInstanceId names it, whatever
// its number): 1 when its DriverDesc holds "Xen", 0 when it does not or no
// instance names it, -1 when the instances cannot be listed or its
// DriverDesc cannot be read.
int is_xen_adapter(const char *guid);

// True for "{8-4-4-4-12}" hex digits and nothing after them: the one form an
// adapter identifier from the registry may have before it goes into a key path.
bool is_adapter_guid(const char *text);

// Copies every value of each Xen adapter's interface key onto its partner's;
// skips a pair whose identifiers are not GUIDs, whose target is a Xen adapter
// or whose keys cannot be opened. 0 when every pair was copied or skipped, -1
// on a registry error (which ends the copy after the pair at hand).
int CloneIPConfigurations(void);
