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
// for: 0, or -1 logged under `caller` with the purpose's allocation messages.
int ReadInterfaceTable32(const char *caller, InterfaceTablePurpose purpose, InterfaceTable *table);
void ReleaseInterfaceTable(InterfaceTable *table);

// "%02x:%02x:%02x:%02x:%02x:%02x" of the first six bytes into out (18 bytes).
void FormatMacText(const BYTE *mac, char *out);
