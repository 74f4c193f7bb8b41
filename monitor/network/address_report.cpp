/*
 * Builds the address report: one item per unicast address of each connected Ethernet adapter,
 * spread over six Xen store keys. do_netinfo_proc clears the shared tables, then GetAllMacAndIp
 * fills netAdapters and netAddresses from GetAdaptersAddresses. GetAllGateway and GetAllThroughput
 * add gateway text and counters to the adapter entries. FormatNetinfo joins each address back to
 * its adapter by MAC text and interface index and writes the slots. The order matters, because the
 * later steps only update adapters already stored, and any failure returns -1 before a key is
 * written.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cinttypes>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/network/address_report.h"
#include "monitor/reports/build_differences.h"
#include "monitor/reports/report_text.h"
#include "monitor/reports/report_writer.h"

NETINFO_ADAPTER netAdapters[NETINFO_ADAPTER_MAX];
DWORD netAdapterCount;
NETINFO_ADDRESS netAddresses[NETINFO_ADDRESS_MAX];
DWORD netAddressCount;
// One text per key, six items each. FormatNetinfo resets all of them to "0", so unused keys are
// written as "0".
char netinfoSlots[NETINFO_SLOTS][1024];

namespace {

const ULONG kAddressFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
const DWORD kItemsPerSlot = 6;

// Slot 0 is control/zyr/netinfo and slot k adds "_k", so slot 3 is control/zyr/netinfo_3.
void slot_key(DWORD k, char *key, size_t size) {
  if (k == 0) snprintf(key, size, "control/zyr/netinfo");
  else snprintf(key, size, "%s_%u", "control/zyr/netinfo", static_cast<unsigned>(k));
}

void copy_cut(char *to, size_t size, const char *from, size_t from_size) {
  const char *end = static_cast<const char *>(memchr(from, 0, from_size));
  size_t n = end ? static_cast<size_t>(end - from) : from_size;
  if (n > size - 1) n = size - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

// 1 when the address was taken or skipped, 0 when the walk ends, -1 on failure.
int take_address(const IP_ADAPTER_UNICAST_ADDRESS *u, const NETINFO_ADAPTER &adapter) {
  // A full address table ends the walk without error, so later addresses and adapters are not
  // taken.
  if (netAddressCount >= NETINFO_ADDRESS_MAX) return 0;
  char *text = SockaddrToString(u->Address.lpSockaddr, static_cast<DWORD>(u->Address.iSockaddrLength));
  if (!text) return -1;
  // Loopback "::1" is skipped and an IPv6 zone suffix is cut, so "fe80::1%4" is stored as
  // "fe80::1". Each address keeps its adapter's index and MAC as the key back to that adapter.
  if (strcmp(text, "::1") != 0) {
    char *zone = strchr(text, '%');
    if (zone) *zone = 0;
    NETINFO_ADDRESS &entry = netAddresses[netAddressCount++];
    entry.index = adapter.index;
    memcpy(entry.mac, adapter.mac, sizeof(entry.mac));
    copy_cut(entry.address, sizeof(entry.address), text, strlen(text) + 1);
  }
  free(text);
  return 1;
}

}  // namespace

// Tries a 64-byte buffer first. On WSAEFAULT the call has set size to the length it needs, and a
// zero-filled buffer one byte larger is tried once more. The caller frees the result.
char *SockaddrToString(LPSOCKADDR address, DWORD length) {
  DWORD size = 64;
  char *text = static_cast<char *>(calloc(1, size));
  if (!text) return NULL;
  if (WSAAddressToStringA(address, length, NULL, text, &size) == 0) return text;
  int error = WSAGetLastError();
  if (error != WSAEFAULT) {
    GW_LOG("First call WSAAddressToString Failed with error: %d.", error);
    free(text);
    return NULL;
  }
  free(text);
  text = static_cast<char *>(calloc(1, size + 1));
  if (!text) return NULL;
  if (WSAAddressToStringA(address, length, NULL, text, &size) == 0) return text;
  GW_LOG("Secend call WSAAddressToString Failed with error: %d.", WSAGetLastError());
  free(text);
  return NULL;
}

int GetAllMacAndIp(const IP_ADAPTER_ADDRESSES *list) {
  for (const IP_ADAPTER_ADDRESSES *a = list; a; a = a->Next) {
    if (a->IfType != IF_TYPE_ETHERNET_CSMACD) continue;
    // An adapter whose state cannot be read is left out; the others are
    // still reported.
    if (AdapterConnected(a) != 1) continue;
    if (a->Description && wcsstr(a->Description, L"Microsoft Loopback Adapter")) continue;
    // A full adapter table stops the walk with 0, just as a full address table does.
    if (netAdapterCount >= NETINFO_ADAPTER_MAX) return 0;
    NETINFO_ADAPTER &adapter = netAdapters[netAdapterCount++];
    adapter.index = AdapterInterfaceIndex(a);
    FormatMacText(a->PhysicalAddress, adapter.mac);
    strcpy(adapter.gateway, "0");
    for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
      int taken = take_address(u, adapter);
      // A 0 from take_address (a full address table) ends the whole walk as success; -1 is passed
      // up.
      if (taken <= 0) return taken;
    }
  }
  return 0;
}

int GetAllGateway() {
  for (DWORD k = 0; k < netAdapterCount; ++k) strcpy(netAdapters[k].gateway, "0");
  // Gateways are looked up only when bit value 4 of the shared g_exinfo word is set; otherwise
  // every adapter keeps "0".
  if (!(ReadShared(&g_exinfo) & 4)) return 0;
  ULONG size = 0;
  // The size probe calls GetAdaptersInfo directly because SafeGetAdaptersInfo refuses a NULL
  // buffer. ERROR_NO_DATA means there are no adapters and leaves the gateways as "0".
  DWORD status = GetAdaptersInfo(NULL, &size);
  if (status == ERROR_NO_DATA) return 0;
  if (status != ERROR_BUFFER_OVERFLOW) {
    GW_LOG("First call GetAdaptersInfo Failed With error: %u.", static_cast<unsigned>(status));
    return -1;
  }
  IP_ADAPTER_INFO *list = static_cast<IP_ADAPTER_INFO *>(calloc(1, size));
  if (!list) {
    GW_LOG("Error allocating memory needed to call GetAdaptersInfo.");
    return -1;
  }
  status = GetAdaptersInfo(list, &size);
  if (status != NO_ERROR) {
    GW_LOG("Secend call GetAdaptersInfo Failed With error: %u.", static_cast<unsigned>(status));
    free(list);
    return -1;
  }
  for (const IP_ADAPTER_INFO *a = list; a; a = a->Next) {
    char mac[18], gateway[16];
    FormatMacText(a->Address, mac);
    copy_cut(gateway, sizeof(gateway), a->GatewayList.IpAddress.String, sizeof(a->GatewayList.IpAddress.String));
    if (gateway[0] == 0 || strcmp(gateway, "0.0.0.0") == 0) continue;
    for (DWORD k = 0; k < netAdapterCount; ++k) {
      if (strcmp(netAdapters[k].mac, mac) != 0 || netAdapters[k].index != a->Index) continue;
      copy_cut(netAdapters[k].gateway, sizeof(netAdapters[k].gateway), gateway, sizeof(gateway));
      break;
    }
  }
  free(list);
  return 0;
}

void FillThroughput(const InterfaceTable *table) {
  for (DWORD r = 0; r < table->count; ++r) {
    const InterfaceRow &row = table->rows[r];
    if (row.type != IF_TYPE_ETHERNET_CSMACD) continue;
    char mac[18];
    FormatMacText(row.mac, mac);
    for (DWORD k = 0; k < netAdapterCount; ++k) {
      NETINFO_ADAPTER &a = netAdapters[k];
      if (strcmp(a.mac, mac) != 0 || a.index != row.index) continue;
      a.outOctets = row.outOctets;
      a.inOctets = row.inOctets;
      // Packets sent count unicast plus non-unicast; received count unicast only.
      a.outPkts = row.outUcastPkts + row.outNUcastPkts;
      a.inUcastPkts = row.inUcastPkts;
    }
  }
}

int GetAllThroughput() {
  InterfaceTable table;
  if (g_reportBuild->readInterfaceTable("GetAllThroughput", kTableForThroughput, &table) != 0) return -1;
  FillThroughput(&table);
  ReleaseInterfaceTable(&table);
  return 0;
}

void WriteNetinfo(xenbus_handle h) {
  char key[64];
  for (DWORD k = 0; k < NETINFO_SLOTS; ++k) {
    slot_key(k, key, sizeof(key));
    WriteReportKey(h, key, netinfoSlots[k]);
  }
}

void FormatNetinfo(xenbus_handle h) {
  for (DWORD k = 0; k < NETINFO_SLOTS; ++k) strcpy(netinfoSlots[k], "0");
  bool full = false;
  DWORD slot = 0;
  size_t limit = 0;
  // slot is m / 6 over the address index, so m = 13 lands in slot 2 (control/zyr/netinfo_2), and
  // with six slots the loop stops at m = 36. Nothing is formatted when no adapter was taken.
  for (DWORD m = 0; netAdapterCount && m < netAddressCount; ++m) {
    const NETINFO_ADDRESS &address = netAddresses[m];
    const NETINFO_ADAPTER *adapter = NULL;
    for (DWORD k = 0; k < netAdapterCount && !adapter; ++k)
      if (strcmp(netAdapters[k].mac, address.mac) == 0 && netAdapters[k].index == address.index)
        adapter = &netAdapters[k];
    if (!adapter) continue;
    // Starting a new slot clears its "0", takes that key's value limit and lets the slot accept
    // items again.
    if (m % kItemsPerSlot == 0) {
      slot = m / kItemsPerSlot;
      if (slot >= NETINFO_SLOTS) break;
      netinfoSlots[slot][0] = 0;
      char key[64];
      slot_key(slot, key, sizeof(key));
      limit = ReportValueLimit(key, sizeof(netinfoSlots[slot]));
      full = false;
    }
    char item[256];
    snprintf(item, sizeof(item), "[%s-1-%s-%s-<%" PRIu64 ":%" PRIu64 ">-<%" PRIu64 ":%" PRIu64 ">]", address.mac,
             address.address, adapter->gateway, adapter->outOctets, adapter->inOctets, adapter->outPkts,
             adapter->inUcastPkts);
    // Once an item does not fit, the rest of that slot's items are dropped.
    if (!full && !AppendReportItem(netinfoSlots[slot], limit, item)) full = true;
  }
  WriteNetinfo(h);
}

int do_netinfo_proc(xenbus_handle h) {
  memset(netAdapters, 0, sizeof(netAdapters));
  memset(netAddresses, 0, sizeof(netAddresses));
  netAdapterCount = 0;
  netAddressCount = 0;
  ULONG size = 0;
  // The probe must report ERROR_BUFFER_OVERFLOW; any other answer, including no adapters, counts
  // as failure.
  if (GetAdaptersAddresses(AF_UNSPEC, kAddressFlags, NULL, NULL, &size) != ERROR_BUFFER_OVERFLOW) return -1;
  IP_ADAPTER_ADDRESSES *list = static_cast<IP_ADAPTER_ADDRESSES *>(calloc(1, size));
  if (!list) return -1;
  if (GetAdaptersAddresses(AF_UNSPEC, kAddressFlags, NULL, list, &size) != NO_ERROR) {
    free(list);
    return -1;
  }
  // The list is freed right after this call, since the tables hold their own copies of the text
  // they need.
  int taken = GetAllMacAndIp(list);
  free(list);
  if (taken != 0) {
    GW_LOG("Get mac and Ip info failed.");
    return -1;
  }
  if (GetAllGateway() != 0) {
    GW_LOG("Get geteway info failed.");
    return -1;
  }
  if (GetAllThroughput() != 0) {
    GW_LOG("Get throughput info failed.");
    return -1;
  }
  FormatNetinfo(h);
  return 0;
}
