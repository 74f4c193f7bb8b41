// The adapter report: one item per Ethernet adapter with its first IPv4
// address in control/zyr/vif (seven items) and control/zyr/vif_extra1, and on
// request the summed packet discards in control/zyr/networkloss.
#pragma once
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "monitor/network/interface_table.h"
#include "xenstore/xenbus.h"

#define VIF_ADAPTER_MAX 15

struct VIF_ADAPTER {
  DWORD index;
  char mac[18];
  char ip[16];
  char gateway[16];  // "0" without one, or when gateways are not asked for
};

extern VIF_ADAPTER vifAdapters[VIF_ADAPTER_MAX];
extern DWORD vifAdapterCount;

// 0 when the report (or "0" for no adapter) was written; -1 when the adapter
// list or the interface table cannot be read: nothing written.
int do_network_proc(xenbus_handle h);
// Fills vifAdapters from the system's IPv4 adapter list.
void GetAdaptersMacIp(const IP_ADAPTER_INFO *list);
// Reads the interface table and writes the keys: 0, or -1.
int GetNicTh(xenbus_handle h);
// Builds and writes control/zyr/vif, vif_extra1 and networkloss.
void WriteVifInfo(xenbus_handle h, const InterfaceTable *table);
// The constant feature keys (plain writes).
void WriteVifHotplugFeature(xenbus_handle h);
