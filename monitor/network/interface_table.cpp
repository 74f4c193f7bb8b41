/*
 * Helpers the reports share: releasing a converted interface table, NULL-checking wrappers over
 * GetAdaptersInfo and GetIfTable, MAC text, zero-filled process-heap buffers for system lists, and
 * the interface index and connection state of an adapter-address entry.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "monitor/network/interface_table.h"

void ReleaseInterfaceTable(InterfaceTable *table) {
  free(table->rows);
  // Resetting rows and count means a second release only frees NULL.
  table->rows = NULL;
  table->count = 0;
}

DWORD SafeGetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) {
  if (!info || !size) return ERROR_INVALID_PARAMETER;
  return GetAdaptersInfo(info, size);
}

DWORD SafeGetIfTable(PMIB_IFTABLE table, PULONG size, BOOL order) {
  if (!table || !size) return ERROR_INVALID_PARAMETER;
  return GetIfTable(table, size, order);
}

void FormatMacText(const BYTE *mac, char *out) {
  snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void *AllocateSystemList(size_t size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }

void FreeSystemList(void *list) {
  if (list) HeapFree(GetProcessHeap(), 0, list);
}

DWORD AdapterInterfaceIndex(const IP_ADAPTER_ADDRESSES *adapter) {
  return adapter->IfIndex ? adapter->IfIndex : adapter->Ipv6IfIndex;
}

int AdapterConnected(const IP_ADAPTER_ADDRESSES *adapter) {
  if (!adapter->IfIndex) return adapter->OperStatus == IfOperStatusUp ? 1 : 0;
  MIB_IFROW row;
  memset(&row, 0, sizeof(row));
  row.dwIndex = adapter->IfIndex;
  if (GetIfEntry(&row) != NO_ERROR) return -1;
  // The connected and operational states both count as 1; any other state gives 0.
  return row.dwOperStatus == MIB_IF_OPER_STATUS_CONNECTED || row.dwOperStatus == MIB_IF_OPER_STATUS_OPERATIONAL;
}
