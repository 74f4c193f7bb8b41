// The system's interface table as the reports use it: rows with the 64-bit
// counters, whichever table the build reads (GetIfTable2, or the older
// 32-bit GetIfTable).
#pragma once
#include <windows.h>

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

// "%02x:%02x:%02x:%02x:%02x:%02x" of the first six bytes into out (18 bytes).
void FormatMacText(const BYTE *mac, char *out);
