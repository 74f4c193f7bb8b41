// The system's interface table as the reports use it: rows with the 64-bit
// counters, whichever table the build reads (GetIfTable2, or the older
// 32-bit GetIfTable).
#pragma once
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

enum InterfaceTablePurpose { kTableForAdapters, kTableForThroughput };

struct InterfaceRow {
  DWORD index;
  DWORD type;
  BYTE mac[8];
  DWORD macLength;
  ULONG64 inOctets, outOctets;
  ULONG64 inUcastPkts, inNUcastPkts, outUcastPkts, outNUcastPkts;
  ULONG64 inDiscards, outDiscards;
};

// A heap array of rows: release with ReleaseInterfaceTable.
struct InterfaceTable {
  DWORD count;
  InterfaceRow *rows;
};

// GetIfTable2: 0, or -1 logged under `caller`.
int ReadInterfaceTable2(const char *caller, InterfaceTablePurpose purpose, InterfaceTable *table);
// GetIfTable, sorted, into an 864-byte table grown once to the size it asks
// for (the Windows 2000 form asks unsorted first, then always sorted): 0, or
// -1 logged under `caller` with the purpose's and the build's messages.
int ReadInterfaceTable32(const char *caller, InterfaceTablePurpose purpose, InterfaceTable *table);
void ReleaseInterfaceTable(InterfaceTable *table);

// A zero-filled buffer of the process heap for a list the system fills in
// (adapters, interfaces); NULL when there is no room. FreeSystemList takes NULL.
void *AllocateSystemList(size_t size);
void FreeSystemList(void *list);

// GetAdaptersInfo and GetIfTable, refusing a NULL buffer or size pointer
// with ERROR_INVALID_PARAMETER before the system sees it; else the system's
// answer. The reports read the lists through these.
DWORD SafeGetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size);
DWORD SafeGetIfTable(PMIB_IFTABLE table, PULONG size, BOOL order);

// "%02x:%02x:%02x:%02x:%02x:%02x" of the first six bytes into out (18 bytes).
void FormatMacText(const BYTE *mac, char *out);

// The index that names an adapter of the adapter-address list in the
// interface tables: its IPv4 interface index, or, on an adapter without
// IPv4 (IfIndex 0 on the Server 2003-era stack), its IPv6 one.
DWORD AdapterInterfaceIndex(const IP_ADAPTER_ADDRESSES *adapter);
// 1 when the adapter is connected, 0 when it is not, -1 when its interface
// row cannot be read. The row is the IPv4 interface's; an adapter without
// IPv4 has none there, and the list's own state of the adapter stands in.
int AdapterConnected(const IP_ADAPTER_ADDRESSES *adapter);
