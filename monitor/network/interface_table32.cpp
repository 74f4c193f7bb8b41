#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "monitor/network/interface_table.h"
#include "monitor/service/logging.h"

int ReadInterfaceTable32(const char *caller, InterfaceTablePurpose purpose, InterfaceTable *table) {
  table->count = 0;
  table->rows = NULL;
  const bool adapters = purpose == kTableForAdapters;
  ULONG size = sizeof(MIB_IFTABLE);
  PMIB_IFTABLE system_table = static_cast<PMIB_IFTABLE>(malloc(size));
  if (!system_table) {
    WriteDebugLog(caller, __LINE__, adapters ? "Error allocating memory needed to call GetIfTable."
                                             : "First error allocating memory needed to call GetIfTable.");
    return -1;
  }
  DWORD status = GetIfTable(system_table, &size, TRUE);
  if (status == ERROR_INSUFFICIENT_BUFFER) {
    free(system_table);
    system_table = static_cast<PMIB_IFTABLE>(malloc(size));
    if (!system_table) {
      WriteDebugLog(caller, __LINE__, adapters ? "Error allocating memory needed to call GetIfTable."
                                               : "Secend error allocating memory needed to call GetIfTable.");
      return -1;
    }
    status = GetIfTable(system_table, &size, TRUE);
  }
  // The count is the system's word: it must fit the table it filled.
  DWORD count = status == NO_ERROR ? system_table->dwNumEntries : 0;
  if (status == NO_ERROR && count > (size - offsetof(MIB_IFTABLE, table)) / sizeof(MIB_IFROW))
    status = ERROR_INVALID_DATA;
  if (status == NO_ERROR) {
    table->rows = static_cast<InterfaceRow *>(calloc(count ? count : 1, sizeof(InterfaceRow)));
    if (!table->rows) status = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (status != NO_ERROR) {
    WriteDebugLog(caller, __LINE__, "GetIfTable failed with error: %lu.", static_cast<unsigned long>(status));
    free(system_table);
    return -1;
  }
  for (DWORD i = 0; i < count; ++i) {
    const MIB_IFROW &r = system_table->table[i];
    InterfaceRow &row = table->rows[i];
    row.index = r.dwIndex;
    row.type = r.dwType;
    row.macLength = r.dwPhysAddrLen;
    memcpy(row.mac, r.bPhysAddr, sizeof(row.mac));
    row.inOctets = r.dwInOctets;
    row.outOctets = r.dwOutOctets;
    row.inUcastPkts = r.dwInUcastPkts;
    row.inNUcastPkts = r.dwInNUcastPkts;
    row.outUcastPkts = r.dwOutUcastPkts;
    row.outNUcastPkts = r.dwOutNUcastPkts;
    row.inDiscards = r.dwInDiscards;
    row.outDiscards = r.dwOutDiscards;
  }
  table->count = count;
  free(system_table);
  return 0;
}
