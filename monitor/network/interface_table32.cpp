/*
 * Reads the 32-bit GetIfTable into the report's InterfaceRow array, widening each counter to 64
 * bits. The buffer starts as one MIB_IFTABLE and is regrown once to the size the system asks for.
 * The row count is checked against that buffer before any row is copied. Failures log under the
 * caller's name and return -1 with an empty table.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/network/interface_table.h"
#include "monitor/reports/build_differences.h"

namespace {

void log_no_memory(const char *caller, int line, InterfaceTablePurpose purpose, bool second) {
  const char *text = second ? "Secend error allocating memory needed to call GetIfTable."
                            : "First error allocating memory needed to call GetIfTable.";
  // The older build's message takes precedence over the adapter-purpose one, which takes
  // precedence over the first and second messages.
  if (g_reportBuild->olderAdapterReport) text = "Error allocating memory needed to call GetIfTable";
  else if (purpose == kTableForAdapters) text = "Error allocating memory needed to call GetIfTable.";
  WriteDebugLog(caller, line, "%s", text);
}

}  // namespace

int ReadInterfaceTable32(const char *caller, InterfaceTablePurpose purpose, InterfaceTable *table) {
  table->count = 0;
  table->rows = NULL;
  // The Windows 2000 form asks unsorted first and always once more, sorted.
  const bool older = g_reportBuild->olderAdapterReport != FALSE;
  ULONG size = sizeof(MIB_IFTABLE);
  PMIB_IFTABLE system_table = static_cast<PMIB_IFTABLE>(AllocateSystemList(size));
  if (!system_table) {
    log_no_memory(caller, __LINE__, purpose, false);
    return -1;
  }
  // The older form asks unsorted first; whether or not the table had to grow, the last call is
  // always sorted.
  DWORD status = SafeGetIfTable(system_table, &size, older ? FALSE : TRUE);
  if (status == ERROR_INSUFFICIENT_BUFFER) {
    FreeSystemList(system_table);
    system_table = static_cast<PMIB_IFTABLE>(AllocateSystemList(size));
    if (!system_table) {
      log_no_memory(caller, __LINE__, purpose, true);
      return -1;
    }
    status = SafeGetIfTable(system_table, &size, TRUE);
  } else if (older) {
    status = SafeGetIfTable(system_table, &size, TRUE);
  }
  // The count is the system's word: it must fit the table it filled.
  DWORD count = status == NO_ERROR ? system_table->dwNumEntries : 0;
  // The buffer holds (size - header) / sizeof(MIB_IFROW) rows. The first 864-byte buffer has a
  // 4-byte header and room for one 860-byte row, so a count of 2 there is refused as
  // ERROR_INVALID_DATA.
  if (status == NO_ERROR && count > (size - offsetof(MIB_IFTABLE, table)) / sizeof(MIB_IFROW))
    status = ERROR_INVALID_DATA;
  if (status == NO_ERROR) {
    // At least one row is allocated so that a zero count still gives a non-NULL array.
    table->rows = static_cast<InterfaceRow *>(calloc(count ? count : 1, sizeof(InterfaceRow)));
    if (!table->rows) status = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (status != NO_ERROR) {
    // The Windows 2000 console prints the code signed.
    if (older) WriteDebugLog(caller, __LINE__, "GetIfTable failed with error: %d", static_cast<int>(status));
    else WriteDebugLog(caller, __LINE__, "GetIfTable failed with error: %lu.", static_cast<unsigned long>(status));
    FreeSystemList(system_table);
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
  FreeSystemList(system_table);
  return 0;
}
