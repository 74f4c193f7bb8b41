#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "monitor/network/interface_table.h"

void ReleaseInterfaceTable(InterfaceTable *table) {
  free(table->rows);
  table->rows = NULL;
  table->count = 0;
}

void FormatMacText(const BYTE *mac, char *out) {
  snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void *AllocateSystemList(size_t size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }

void FreeSystemList(void *list) {
  if (list) HeapFree(GetProcessHeap(), 0, list);
}
