// The address report: one item per unicast address of every connected
// Ethernet adapter, six items per key in control/zyr/netinfo and
// control/zyr/netinfo_1 to _5.
#pragma once
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "monitor/network/interface_table.h"
#include "xenstore/xenbus.h"

#define NETINFO_ADAPTER_MAX 15
#define NETINFO_ADDRESS_MAX 40
#define NETINFO_SLOTS 6

struct NETINFO_ADAPTER {
  DWORD index;
  char mac[18];
  char gateway[40];  // "0" without one
  ULONG64 outOctets, inOctets, outPkts, inUcastPkts;
};

struct NETINFO_ADDRESS {
  DWORD index;
  char mac[18];
  char address[40];
};

extern NETINFO_ADAPTER netAdapters[NETINFO_ADAPTER_MAX];
extern DWORD netAdapterCount;
extern NETINFO_ADDRESS netAddresses[NETINFO_ADDRESS_MAX];
extern DWORD netAddressCount;
extern char netinfoSlots[NETINFO_SLOTS][1024];

// 0 when the six keys were written; -1 on failure, nothing written.
int do_netinfo_proc(xenbus_handle h);
// Takes the connected Ethernet adapters and their addresses: 0, or -1 when
// an address text cannot be made.
int GetAllMacAndIp(const IP_ADAPTER_ADDRESSES *list);
// The address text as a heap string (free()), or NULL.
char *SockaddrToString(LPSOCKADDR address, DWORD length);
// The adapters' first IPv4 gateways: 0 or -1.
int GetAllGateway();
// The adapters' counters from the interface table: 0 or -1.
int GetAllThroughput();
void FillThroughput(const InterfaceTable *table);
void FormatNetinfo(xenbus_handle h);
void WriteNetinfo(xenbus_handle h);
