/*
 * Converts the system's GetIfTable2 rows into the report's InterfaceRow array, copying index,
 * type, physical address and the 64-bit traffic and discard counters. On failure the caller gets
 * -1, a log under its name and an empty table.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <stdlib.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/network/interface_table.h"

int ReadInterfaceTable2(const char *caller, InterfaceTablePurpose, InterfaceTable *table) {
  table->count = 0;
  table->rows = NULL;
  PMIB_IF_TABLE2 system_table = NULL;
  DWORD status = GetIfTable2(&system_table);
  if (status == NO_ERROR && system_table) {
    // At least one row is allocated so that an empty system table still gives a non-NULL array
    // with count 0.
    table->rows = static_cast<InterfaceRow *>(calloc(system_table->NumEntries ? system_table->NumEntries : 1,
                                                     sizeof(InterfaceRow)));
    if (!table->rows) status = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (status != NO_ERROR || !system_table) {
    WriteDebugLog(caller, __LINE__, "GetIfTable failed with error: %lu.", static_cast<unsigned long>(status));
    // The system table is freed through FreeMibTable on every path, whether its rows were copied
    // or the read failed.
    if (system_table) FreeMibTable(system_table);
    return -1;
  }
  for (ULONG i = 0; i < system_table->NumEntries; ++i) {
    const MIB_IF_ROW2 &r = system_table->Table[i];
    InterfaceRow &row = table->rows[i];
    row.index = r.InterfaceIndex;
    row.type = r.Type;
    row.macLength = r.PhysicalAddressLength;
    // All eight address bytes are copied; macLength says how many are used, and FormatMacText
    // reads six.
    memcpy(row.mac, r.PhysicalAddress, sizeof(row.mac));
    row.inOctets = r.InOctets;
    row.outOctets = r.OutOctets;
    row.inUcastPkts = r.InUcastPkts;
    row.inNUcastPkts = r.InNUcastPkts;
    row.outUcastPkts = r.OutUcastPkts;
    row.outNUcastPkts = r.OutNUcastPkts;
    row.inDiscards = r.InDiscards;
    row.outDiscards = r.OutDiscards;
  }
  table->count = system_table->NumEntries;
  FreeMibTable(system_table);
  return 0;
}
